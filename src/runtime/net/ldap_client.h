// The LDAP version 3 client: one connection over TCP or TLS for one script operation, with the
// simple bind, the search and the unbind.
#pragma once

#include "error.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::ldap {

// Bounds on what a server may send, checked as the octets arrive.
inline constexpr size_t MAX_REPLY_BYTES = size_t(16) << 20;
inline constexpr size_t MAX_SEARCH_BYTES = size_t(64) << 20;

struct LdapConfig {
    std::string host;
    uint16_t port = 389;
    uint64_t timeout_seconds = 30;  // 0: no limit
    bool ssl = false;
    bool verify_peer = true;
};

struct LdapMessage {
    uint8_t identifier = 0;    // of the protocolOp element
    std::string_view content;  // of the protocolOp element; valid until the next read
    std::optional<i128> result_code;
    std::vector<std::string> referrals;
};

struct LdapEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

struct SearchRequest {
    std::string_view base;
    int scope = 2;
    std::string_view filter;
    std::vector<std::string> const* attributes = nullptr;
    bool types_only = false;
};

struct SearchOutcome {
    std::vector<LdapEntry> entries;
    std::vector<std::string> referrals;
    i128 result_code = 80;
};

class LdapClient {
public:
    static Result<LdapClient> connect(LdapConfig const&);

    LdapClient(LdapClient&&) noexcept;
    LdapClient& operator=(LdapClient&&) noexcept;
    ~LdapClient();

    Result<void> send(std::string_view message);
    Result<LdapMessage> read_message();
    Result<i128> bind(std::string_view name, std::string_view password);
    Result<void> unbind();
    Result<SearchOutcome> search(SearchRequest const&);

    struct Connection;

private:
    explicit LdapClient(std::unique_ptr<Connection>);
    int32_t take_message_id();
    Result<void> fill(size_t needed);

    std::unique_ptr<Connection> m_connection;
    int32_t m_next_id = 1;
    std::string m_input;  // octets read and not yet taken, from m_start on
    size_t m_start = 0;
};

std::string ldap_message(int32_t id, std::string_view protocol_op);
// One whole LDAPMessage: its protocolOp, and for bind and search-done replies the result.
Result<LdapMessage> decode_ldap_message(std::string_view octets);
Result<LdapEntry> decode_ldap_entry(std::string_view content);
std::vector<std::string> parse_referrals(std::string_view content);

}
