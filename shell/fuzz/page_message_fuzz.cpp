// Messages that pages post to the command channel, and the events made from their payloads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/page_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    auto message = dictella::framework::parse_page_message(text);
    if (message) {
        auto payload = message->args.find("payload");
        if (payload != message->args.end()) {
            (void)dictella::framework::event_dispatch_script(message->key, *payload);
        }
    }
    return 0;
}
