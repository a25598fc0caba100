// Kept apart from fake_app.cpp so that a test without page calls links without the router.
#include "framework/router.h"
#include "platform/fake/fake_app.h"

namespace dictella {

std::shared_ptr<FakeResponder> FakeApp::page_call(const std::string &key, Json args,
                                                  const std::string &window_label,
                                                  const std::string &origin) {
    Call call;
    auto responder = respond_to(call, key, std::move(args), window_label, origin);
    framework::route_call(shared_from_this(), std::move(call), spec_.invoke_handler);
    return responder;
}

}  // namespace dictella
