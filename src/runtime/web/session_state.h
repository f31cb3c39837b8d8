// The session a script has joined: its values and the thread variables bound to them.
#pragma once

#include "runtime/state.h"
#include "runtime/topics.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tanvo {

struct SessionState : TopicState {
    static constexpr Topic slot = Topic::Sessions;

    std::optional<std::string> id;
    // As stored, with the changes of this run; keys keep the spelling they were stored under.
    ValueMap values;
    // Thread variables whose assignment writes through to `values`.
    names::NameSet var_names;
    bool started = false;
    bool dirty = false;
    bool ended = false;
    bool id_from_cookie = false;
    std::optional<std::string> ended_id;
    std::string result = "none";
    std::string driver = "memory";
    std::optional<int64_t> expires_at;  // whole seconds since 1970 UTC
    std::optional<int64_t> cookie_max_age;
    std::optional<std::string> cookie_path = std::string("/");
    std::optional<std::string> cookie_domain;
    bool cookie_secure = false;
    bool cookie_http_only = true;
    // The request came over TLS, so the cookie is Secure whatever the script asked.
    bool https = false;
    // The memory driver's records of the sessions started in this run, by id "_" name.
    ValueMap records;
};

}
