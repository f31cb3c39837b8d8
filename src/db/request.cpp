/*
 * Turns transaction words into enum values and back, and works out from an InlineRequest which
 * transaction step it asks for and how messages name it. Nothing here keeps state. Both alias
 * lookups lower the word first, so case does not matter, and a word that is not listed gives
 * nullopt rather than an error.
 */
#include "db/request.h"

#include <array>

namespace tanvo::db {

std::string lower_ascii(std::string_view word)
{
    std::string out(word);
    // Comparing against A-Z directly keeps the locale out of it and leaves the bytes of multi-byte
    // characters as they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::optional<TransactionAction> transaction_action_from_inline_alias(std::string_view word)
{
    std::string w = lower_ascii(word);
    if (w == "begin" || w == "start" || w == "starttransaction" || w == "start_transaction")
        return TransactionAction::Begin;
    if (w == "commit")
        return TransactionAction::Commit;
    if (w == "rollback" || w == "roll_back" || w == "rollbacktransaction" || w == "rollback_transaction")
        return TransactionAction::Rollback;
    return std::nullopt;
}

std::optional<TransactionStatus> transaction_status_from_result_alias(std::string_view word)
{
    std::string w = lower_ascii(word);
    if (w == "autocommit" || w == "auto_commit")
        return TransactionStatus::Autocommit;
    if (w == "intransaction" || w == "in_transaction")
        return TransactionStatus::InTransaction;
    if (w == "autocommitdisabled" || w == "autocommit_disabled" || w == "auto_commit_disabled")
        return TransactionStatus::AutocommitDisabled;
    return std::nullopt;
}

std::string_view transaction_action_label(TransactionAction action)
{
    switch (action) {
    case TransactionAction::Begin:
        return "begin";
    case TransactionAction::Commit:
        return "commit";
    case TransactionAction::Rollback:
        return "rollback";
    }
    return "begin";
}

// A set transaction field wins without a look at the action. An action such as "search" gives
// nullopt, which build_mysql_sql takes as a sign to go on to the table actions.
std::optional<TransactionAction> effective_transaction_action(InlineRequest const& request)
{
    if (request.transaction)
        return request.transaction;
    if (request.action)
        return transaction_action_from_inline_alias(*request.action);
    return std::nullopt;
}

// The first part present names the request: a non-empty action, then SQL, then the transaction.
// The action is quoted as written, so "COMMIT" keeps its capitals.
std::string inline_request_label(InlineRequest const& request)
{
    if (request.action && !request.action->empty())
        return "inline action `" + *request.action + "`";
    if (request.sql)
        return "inline SQL";
    if (!request.transaction)
        return "inline request";
    return "inline transaction `" + std::string(transaction_action_label(*request.transaction)) + "`";
}

}
