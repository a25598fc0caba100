// Another local user to plant files as ("nobody"); only a test that runs as root can.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <optional>

namespace dictella::testing {

struct OtherUser {
    uid_t uid;
    gid_t gid;
};

inline std::optional<OtherUser> other_user() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody || nobody->pw_uid == 0) return std::nullopt;
    return OtherUser{nobody->pw_uid, nobody->pw_gid};
}

}  // namespace dictella::testing
