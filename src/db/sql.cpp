/*
 * Builds the MySQL statement for an inline request. build_mysql_sql picks the kind of statement
 * and assembles it from clause helpers, which write a `?` into the text and append the matching
 * value to one shared vector. The placeholders are positional, so helpers must run in the order in
 * which their text appears in the statement. Names go through quote_ident, and request values are
 * bound, converted by bind_value or turned into a LIKE pattern. Errors are returned as soon as a
 * helper meets one.
 */
#include "db/sql.h"

#include <charconv>
#include <cmath>

namespace tanvo::db {

namespace {

std::string i128_text(i128 n)
{
    if (n == 0)
        return "0";
    bool negative = n < 0;
    // Negating the smallest i128 would overflow, so one is added before the negation and again
    // after it, in unsigned arithmetic: -5 becomes -(-4) + 1 = 5.
    unsigned __int128 u = negative ? (unsigned __int128)(-(n + 1)) + 1 : (unsigned __int128)n;
    std::string digits;
    while (u > 0) {
        digits.insert(digits.begin(), char('0' + int(u % 10)));
        u /= 10;
    }
    return negative ? "-" + digits : digits;
}

// Fixed notation with the fewest digits that read back as the same double, so no exponent appears:
// 1.5e-7 gives "0.00000015".
std::string decimal_sql_text(double d)
{
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    // Fixed notation can be long: the largest double takes 309 digits before the point.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    if (ec != std::errc())
        return "0";
    std::string text(buffer, end);
    return text == "-0" ? "0" : text;
}

// Numbers as SQL writes them, else the value's rendering.
std::string value_text(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return "";
    case ValueKind::Bool:
        return value.as_bool() ? "1" : "0";
    case ValueKind::SmallInteger:
        return i128_text(value.small_integer());
    case ValueKind::Integer:
        return value.big_integer().to_string();
    case ValueKind::Decimal:
        return decimal_sql_text(value.decimal());
    case ValueKind::Date:
        return std::to_string(value.date().timestamp);
    case ValueKind::String:
        return value.text();
    default:
        return render(value);
    }
}

// Converts the value and appends it together with handing out its `?`, which keeps text and values
// in step. When the conversion fails, nothing is appended.
Result<std::string> placeholder(Value const& value, std::vector<Value>& values)
{
    values.push_back(TRY(bind_value(value)));
    return std::string("?");
}

// Writes the parameters for INSERT or UPDATE in one pass, so columns, marks and values share the
// map's key order. For age and name, an INSERT gets "`age`, `name`" in `columns` and "?, ?" as the
// result; with_names gives "`age` = ?, `name` = ?" for an UPDATE.
Result<std::string> field_assignments(InlineRequest const& request, std::string_view missing, bool with_names,
    std::vector<Value>& values, std::string* columns)
{
    if (request.params.empty())
        return TanvoError(std::string(missing));
    std::string out;
    for (auto const& [name, value] : request.params) {
        if (!out.empty()) {
            out += ", ";
            if (columns)
                *columns += ", ";
        }
        if (columns)
            *columns += quote_ident(name);
        if (with_names)
            out += quote_ident(name) + " = ";
        out += TRY(placeholder(value, values));
    }
    return out;
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether a key, after leading white space, begins with "-": such keys are arguments.
bool is_argument_key(std::string_view key)
{
    size_t i = 0;
    while (i < key.size()) {
        unsigned char c = key[i];
        // The lead byte tells the length of the UTF-8 sequence. For C2 A0, 0xC2 >> 5 is 6, so the
        // length is 2; the masks below leave 2 and 0x20, which join to 0xA0, a no-break space that
        // is skipped.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + length > key.size())
            break;
        char32_t cp = length == 1 ? c : char32_t(c & (0x7F >> length));
        for (size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (char32_t(key[i + k]) & 0x3F);
        if (!is_unicode_space(cp))
            break;
        i += length;
    }
    // A key that is empty or all white space has run out by now and is not an argument.
    return i < key.size() && key[i] == '-';
}

}

std::string quote_ident(std::string_view name)
{
    std::string out = "`";
    for (char c : name) {
        if (c == '.')
            out += "`.`";
        else if (c == '`')
            out += "``";
        else
            out += c;
    }
    return out + "`";
}

// Booleans are bound as 1 or 0, dates as their timestamp, and kinds without a case of their own as
// their rendered text. NaN and the infinities are refused because MySQL has no such numbers.
Result<Value> bind_value(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return Value::null();
    case ValueKind::Bool:
        return Value::small_integer(value.as_bool() ? 1 : 0);
    case ValueKind::SmallInteger:
    case ValueKind::Integer:
    case ValueKind::String:
        return value;
    case ValueKind::Decimal:
        if (!std::isfinite(value.decimal()))
            return TanvoError("MySQL cannot bind the non-finite decimal " + decimal_sql_text(value.decimal()));
        return value;
    case ValueKind::Date:
        return Value::small_integer(value.date().timestamp);
    default:
        return Value::string(render(value));
    }
}

std::string sql_literal(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return "NULL";
    case ValueKind::Bool:
    case ValueKind::SmallInteger:
    case ValueKind::Integer:
    case ValueKind::Decimal:
    case ValueKind::Date:
        return value_text(value);
    default:
        break;
    }
    // Only text and rendered values get here, as null and the number-like kinds have returned
    // unquoted. A quote is doubled, so it's becomes 'it''s'.
    std::string out = "'";
    for (char c : value_text(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "''";
        else
            out += c;
    }
    return out + "'";
}

// The prefix and suffix are added unescaped, so their % stays a wildcard while one in the value is
// matched literally: 50% between two "%" gives "%50!%%".
std::string like_pattern(Value const& value, std::string_view prefix, std::string_view suffix)
{
    std::string out(prefix);
    for (char c : value_text(value)) {
        if (c == '!' || c == '%' || c == '_')
            out += '!';
        out += c;
    }
    out += suffix;
    return out;
}

// Writes one condition and appends at most one value. The operator's case does not matter.
Result<std::string> search_clause(std::string_view field, Value const& value, std::string_view op,
    std::vector<Value>& values)
{
    std::string column = quote_ident(field);
    std::string o = lower_ascii(op);
    auto compare = [&](char const* sql_op) -> Result<std::string> {
        return column + sql_op + TRY(placeholder(value, values));
    };
    auto like = [&](char const* sql_op, std::string_view prefix, std::string_view suffix) -> Result<std::string> {
        values.push_back(Value::string(like_pattern(value, prefix, suffix)));
        return column + sql_op + "? ESCAPE '!'";
    };
    // In SQL a comparison with NULL is never true, so a null value turns eq and neq into IS NULL
    // and IS NOT NULL, which bind nothing.
    if (o == "eq")
        return value.is_void_or_null() ? column + " IS NULL" : compare(" = ");
    if (o == "neq")
        return value.is_void_or_null() ? column + " IS NOT NULL" : compare(" <> ");
    if (o == "lt")
        return compare(" < ");
    if (o == "lte")
        return compare(" <= ");
    if (o == "gt")
        return compare(" > ");
    if (o == "gte")
        return compare(" >= ");
    if (o == "rx")
        return compare(" REGEXP ");
    if (o == "nrx")
        return compare(" NOT REGEXP ");
    if (o == "cn")
        return like(" LIKE ", "%", "%");
    if (o == "ncn")
        return like(" NOT LIKE ", "%", "%");
    if (o == "ew")
        return like(" LIKE ", "%", "");
    if (o == "new")
        return like(" NOT LIKE ", "%", "");
    if (o == "nbw")
        return like(" NOT LIKE ", "", "%");
    if (o == "ft")
        return "MATCH (" + column + ") AGAINST (" + TRY(placeholder(value, values)) + ")";
    // "bw" (begins with) has no test of its own and ends here, as does an operator that is not
    // listed. A null value reads as empty text, which leaves the pattern "%".
    return like(" LIKE ", "", "%");
}

// Search parameters, when there are any, are used alone; otherwise each plain parameter becomes a
// begins-with condition and keys that start with "-" are passed over. The result is empty when
// nothing is left, and the caller must then leave out WHERE.
Result<std::string> where_clause(InlineRequest const& request, std::vector<Value>& values)
{
    // Just "or", in any case, selects OR; anything else, or nothing, joins with AND. One joiner
    // serves the whole list, so no parentheses are needed.
    bool use_or = request.operator_logical && request.operator_logical->size() == 2
        && lower_ascii(*request.operator_logical) == "or";
    std::string joiner = use_or ? " OR " : " AND ";
    std::string out;
    auto add = [&](std::string clause) {
        if (!out.empty())
            out += joiner;
        out += clause;
    };
    if (!request.search_params.empty()) {
        for (auto const& p : request.search_params)
            add(TRY(search_clause(p.field, p.value, p.op, values)));
    } else {
        for (auto const& [key, value] : request.params)
            if (!is_argument_key(key))
                add(TRY(search_clause(key, value, "bw", values)));
    }
    return out;
}

std::string apply_sorting(std::string statement, std::span<SortParam const> keys)
{
    if (keys.empty())
        return statement;
    std::string terms;
    for (auto const& key : keys) {
        if (!terms.empty())
            terms += ", ";
        // An unknown or empty order sorts ascending.
        std::string order = lower_ascii(key.order);
        terms += quote_ident(key.field) + (order == "desc" || order == "descending" ? " DESC" : " ASC");
    }
    return statement + " ORDER BY " + terms;
}

// A limit of 0 is kept and returns no rows; only an absent one means no limit. A skip of 20 alone
// gives LIMIT 18446744073709551615 OFFSET 20.
std::string apply_pagination(std::string statement, std::optional<uint64_t> max_records,
    std::optional<uint64_t> skip_records)
{
    if (!max_records && !skip_records)
        return statement;
    // MySQL takes OFFSET only after LIMIT; the largest count stands for no limit.
    statement += " LIMIT " + std::to_string(max_records.value_or(UINT64_MAX));
    if (skip_records)
        statement += " OFFSET " + std::to_string(*skip_records);
    return statement;
}

// Both key parts are required, so an update or delete without a key is an error instead of a
// statement over the whole table. The value is appended last, so the SET values must already be in
// the vector.
Result<std::string> key_clause(InlineRequest const& request, std::vector<Value>& values)
{
    if (!request.key_field)
        return TanvoError("MySQL update/delete inline requires -keyField");
    if (!request.key_value)
        return TanvoError("MySQL update/delete inline requires -keyValue");
    values.push_back(Value::string(*request.key_value));
    return quote_ident(*request.key_field) + " = ?";
}

Result<BoundSql> build_mysql_sql(InlineRequest const& request)
{
    // Given SQL goes out as written with no bound values, and takes precedence over every other
    // field of the request.
    if (request.sql)
        return BoundSql { *request.sql, {} };
    // This comes before the table check because a transaction statement needs no table.
    if (auto transaction = effective_transaction_action(request)) {
        switch (*transaction) {
        case TransactionAction::Begin:
            return BoundSql { "START TRANSACTION", {} };
        case TransactionAction::Commit:
            return BoundSql { "COMMIT", {} };
        case TransactionAction::Rollback:
            return BoundSql { "ROLLBACK", {} };
        }
    }
    if (!request.table)
        return TanvoError("MySQL inline requires -table or -sql");
    std::string table = quote_ident(*request.table);
    // A missing action means findall, but one that is present and empty matches no branch and is
    // reported as unsupported.
    std::string action = lower_ascii(request.action.value_or("findall"));
    BoundSql out;
    // Findall ignores the request's parameters; only sorting and paging shape it.
    if (action == "findall" || action == "find_all") {
        out.text = apply_pagination(apply_sorting("SELECT * FROM " + table, request.sort_params), request.max_records,
            request.skip_records);
    } else if (action == "search") {
        std::string condition = TRY(where_clause(request, out.values));
        std::string text = "SELECT * FROM " + table;
        if (!condition.empty())
            text += " WHERE " + condition;
        out.text = apply_pagination(apply_sorting(std::move(text), request.sort_params), request.max_records,
            request.skip_records);
    } else if (action == "random") {
        // One row in random order; the request's sorting and paging do not apply.
        out.text = "SELECT * FROM " + table + " ORDER BY RAND() LIMIT 1";
    } else if (action == "add") {
        std::string columns;
        std::string marks
            = TRY(field_assignments(request, "MySQL add inline requires field parameters", false, out.values, &columns));
        out.text = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";
    } else if (action == "update") {
        // The SET values are appended in this statement, before key_clause appends the key. With
        // name = Al, key field id and key value 7, the text is UPDATE `users` SET `name` = ? WHERE
        // `id` = ? and the values are Al, then 7.
        std::string sets
            = TRY(field_assignments(request, "MySQL update inline requires field parameters", true, out.values, nullptr));
        out.text = "UPDATE " + table + " SET " + sets + " WHERE " + TRY(key_clause(request, out.values));
    } else if (action == "delete") {
        out.text = "DELETE FROM " + table + " WHERE " + TRY(key_clause(request, out.values));
    } else {
        return TanvoError("unsupported MySQL inline action `" + action + "`");
    }
    return out;
}

}
