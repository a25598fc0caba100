// dictella_desktop: the desktop shell on GTK, WebKitGTK and X11.
#include "app/startup.h"
#include "platform/linux/linux_app.h"

int main() {
    return dictella::run_desktop(dictella::build_linux_app);
}
