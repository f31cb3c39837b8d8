// What one inline request asks of the database layer, and the transaction words.
#pragma once

#include "value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::db {

enum class TransactionAction : uint8_t { Begin, Commit, Rollback };
enum class TransactionStatus : uint8_t { Autocommit, InTransaction, AutocommitDisabled };

// The word with A-Z lowered and every other byte kept, as the layer compares its keywords.
std::string lower_ascii(std::string_view word);

// Words are matched whole after lowering A-Z only; nothing is trimmed.
std::optional<TransactionAction> transaction_action_from_inline_alias(std::string_view word);
std::optional<TransactionStatus> transaction_status_from_result_alias(std::string_view word);
std::string_view transaction_action_label(TransactionAction);

struct SearchParam {
    std::string field;
    Value value;
    std::string op;
};

struct SortParam {
    std::string field;
    std::string order;
};

// A plain value: copies are deep, so a nested inline can start from its parent's request.
struct InlineRequest {
    std::optional<std::string> database;
    std::optional<std::string> table;
    std::optional<std::string> inline_name;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::optional<std::string> socket;  // raw file-system bytes
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> action;
    std::optional<TransactionAction> transaction;
    std::optional<std::string> sql;
    std::optional<std::string> key_field;
    std::optional<std::string> key_value;
    std::optional<std::string> pending_operator;
    std::optional<std::string> pending_sort_order;
    std::optional<std::string> operator_logical;
    std::optional<uint64_t> max_records;
    std::optional<uint64_t> skip_records;
    bool prepared = false;
    std::map<std::string, Value> params;  // byte order
    std::vector<Value> bind_values;
    std::vector<std::pair<std::string, Value>> action_params;
    std::vector<SearchParam> search_params;
    std::vector<SortParam> sort_params;
};

// The transaction field, else the action read as a transaction word.
std::optional<TransactionAction> effective_transaction_action(InlineRequest const&);
// How error messages name a request.
std::string inline_request_label(InlineRequest const&);

}
