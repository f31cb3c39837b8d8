// The slots of the subsystem states that live in their own folders, made on first use.
#pragma once

#include <cstdint>

namespace tanvo {

// A new subsystem adds one enumerator here and, in its folder, `struct XState : TopicState
// { static constexpr Topic slot = Topic::X; ... };`, reached as `rt.topic<XState>()`.
enum class Topic : uint8_t {
    Sessions,  // web/session_state.h
    Inline,    // dbal/inline_state.h
    Processes, // files/process.cpp
    Net,       // net/socket_table.h
    Security,  // security/security_state.h
    Images,    // media/image_object.cpp
    Logging,   // system/logging.cpp
    Dates,     // dates/date_globals.cpp
    Mail,      // mail/mail_globals.cpp
    Threads,   // system/threads.cpp
};

}
