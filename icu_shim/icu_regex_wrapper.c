/* Thin C-linkage layer over ICU: one ICU call per function, ICU's status turned into a plain
 * result and, when asked for, copied into the caller's error record. Holds no state. */
#include "icu_regex_wrapper.h"

#include <stddef.h>
#include <string.h>

#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utypes.h>

/* Three 4-byte integers and the 64-byte name: 12 + 64 = 76. */
_Static_assert(sizeof(RorarIcuError) == 76, "the error record must have no padding");
/* Callers' uint16_t buffers go to ICU as they are, without conversion, which needs equal unit
   sizes. */
_Static_assert(sizeof(UChar) == sizeof(uint16_t), "UChar must be a 16-bit code unit");

/* The handle is ICU's own pointer under an opaque type, so a cast is the whole conversion. */
static URegularExpression* icu(RorarIcuRegex* regex) { return (URegularExpression*)regex; }

/* Writes the record on success as well, so a record used again never keeps the status of an
   earlier call. */
static void fill(RorarIcuError* err, UErrorCode status, int32_t line, int32_t offset)
{
    if (!err)
        return;
    err->status = (int32_t)status;
    err->line = line;
    err->offset = offset;
    char const* name = u_errorName(status);
    if (!name || !*name)
        name = "U_UNKNOWN_ERROR";
    /* The name array holds 64 bytes, so a longer name is cut to 63 to leave room for the
       terminator. */
    size_t length = strlen(name);
    if (length > sizeof err->name - 1)
        length = sizeof err->name - 1;
    /* Bytes after the terminator keep their old content; read the name only up to its NUL. */
    memcpy(err->name, name, length);
    err->name[length] = '\0';
}

/* Returns ICU's raw status. ICU's warnings are negative, so a caller must test for above 0, not
   for non-zero, to find a failure. Line and offset are -1 because only opening a pattern has a
   parse position. */
static int32_t report(RorarIcuError* err, UErrorCode status) { return fill(err, status, -1, -1), (int32_t)status; }

/* For find, matches, looking-at and find-next: 1, 0, or -1 on failure. */
static int32_t truth(RorarIcuError* err, UErrorCode status, UBool answer)
{
    fill(err, status, -1, -1);
    /* The status is looked at first, since ICU's answer means nothing after a failure. */
    return U_FAILURE(status) ? -1 : (answer ? 1 : 0);
}

/* The caller picks the failure value: -2 for group text, -1 for the counts, the group number and
   replacing. */
static int32_t count_or(RorarIcuError* err, UErrorCode status, int32_t result, int32_t failure)
{
    fill(err, status, -1, -1);
    return U_FAILURE(status) ? failure : result;
}

/* A sizing call with no buffer reports an overflow whenever the result is not empty. */
static UErrorCode preflight_status(UErrorCode status)
{
    /* A group of 5 units asked for with capacity 0 returns 5 and the overflow status; that becomes
       success and the 5 is kept. Other failures pass through unchanged. */
    return status == U_BUFFER_OVERFLOW_ERROR ? U_ZERO_ERROR : status;
}

/* ICU takes a length of -1 as NUL-terminated. A null pattern is replaced by a buffer with a single
   NUL unit, so its length must not go beyond that. */
RorarIcuRegex* rorar_icu_regex_open(uint16_t const* pattern, int32_t length, uint32_t flags, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    /* Line and offset are copied into the error record whatever the outcome, so they need a value
       even where ICU writes none. */
    memset(&parse, 0, sizeof parse);
    static UChar const empty[1] = { 0 };
    URegularExpression* regex = uregex_open(pattern ? pattern : empty, length, flags, &parse, &status);
    fill(err, status, parse.line, parse.offset);
    if (U_FAILURE(status)) {
        /* The caller gets only NULL on failure, so a handle returned along with an error has to be
           closed here or it leaks. */
        if (regex)
            uregex_close(regex);
        return NULL;
    }
    return (RorarIcuRegex*)regex;
}

void rorar_icu_regex_close(RorarIcuRegex* regex)
{
    /* Null is accepted, so the result of a failed open or clone can be closed without a test. */
    if (regex)
        uregex_close(icu(regex));
}

/* The source handle is only read. The clone is a handle of its own and needs its own close. */
RorarIcuRegex* rorar_icu_regex_clone(RorarIcuRegex const* regex, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* clone = uregex_clone((URegularExpression const*)regex, &status);
    fill(err, status, -1, -1);
    if (U_FAILURE(status)) {
        if (clone)
            uregex_close(clone);
        return NULL;
    }
    return (RorarIcuRegex*)clone;
}

int32_t rorar_icu_regex_set_limits(RorarIcuRegex* regex, int32_t time_limit, int32_t stack_limit, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    uregex_setTimeLimit(icu(regex), time_limit, &status);
    /* The stack limit is set only once the time limit was accepted, so the reported status belongs
       to the first call that failed. If the stack limit is refused, the new time limit stays in
       force. */
    if (U_SUCCESS(status))
        uregex_setStackLimit(icu(regex), stack_limit, &status);
    return report(err, status);
}

int32_t rorar_icu_regex_set_text(RorarIcuRegex* regex, uint16_t const* text, int32_t length, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    /* Static because ICU keeps the pointer after this call returns; a local array would be gone by
       the time of the first match. */
    static UChar const empty[1] = { 0 };
    uregex_setText(icu(regex), text ? text : empty, length, &status);
    return report(err, status);
}

/* Keeps the text but drops the current match; the next find_next searches from index. */
int32_t rorar_icu_regex_reset(RorarIcuRegex* regex, int32_t index, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    uregex_reset(icu(regex), index, &status);
    return report(err, status);
}

/* A start of 0 or more resets the matcher to that position first. The match found is what the
   group functions read and what find_next goes on from. */
int32_t rorar_icu_regex_find(RorarIcuRegex* regex, int32_t start, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    UBool found = uregex_find(icu(regex), start, &status);
    return truth(err, status, found);
}

/* Searches on from the end of the last match, so a full scan is one find at 0 followed by
   find_next until it returns 0. */
int32_t rorar_icu_regex_find_next(RorarIcuRegex* regex, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    UBool found = uregex_findNext(icu(regex), &status);
    return truth(err, status, found);
}

/* The match must reach from start to the end of the text: pattern `a` on "ab" at 0 gives 0. */
int32_t rorar_icu_regex_matches(RorarIcuRegex* regex, int32_t start, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    UBool matched = uregex_matches(icu(regex), start, &status);
    return truth(err, status, matched);
}

/* The match must begin at start but may stop early: pattern `a` on "ab" at 0 gives 1. */
int32_t rorar_icu_regex_looking_at(RorarIcuRegex* regex, int32_t start, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    UBool matched = uregex_lookingAt(icu(regex), start, &status);
    return truth(err, status, matched);
}

/* Group 0, the whole match, is not counted: `(a)(b)` gives 2, while group numbers 0 to 2 are
   valid. */
int32_t rorar_icu_regex_group_count(RorarIcuRegex* regex, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t count = uregex_groupCount(icu(regex), &status);
    return count_or(err, status, count, -1);
}

int32_t rorar_icu_regex_group_number_from_name(RorarIcuRegex* regex, char const* name, int32_t length,
    RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    /* An unknown name is an ICU failure and so becomes -1, which keeps it apart from group 0. A
       length of -1 means the name is NUL-terminated. */
    int32_t number = uregex_groupNumberFromCName(icu(regex), name ? name : "", length, &status);
    return count_or(err, status, number, -1);
}

int32_t rorar_icu_regex_group_span(RorarIcuRegex* regex, int32_t group, int32_t* start, int32_t* end,
    RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t first = uregex_start(icu(regex), group, &status);
    if (U_FAILURE(status))
        return report(err, status), -1;
    /* Both ends are read before either is stored, so a failure here leaves the caller's variables
       untouched. */
    int32_t last = uregex_end(icu(regex), group, &status);
    report(err, status);
    if (U_FAILURE(status))
        return -1;
    if (start)
        *start = first;
    if (end)
        *end = last;
    return 0;
}

int32_t rorar_icu_regex_group_utf16_len(RorarIcuRegex* regex, int32_t group, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    /* With no buffer and capacity 0 ICU only measures; the length is in UTF-16 units, without a
       terminator. */
    int32_t length = uregex_group(icu(regex), group, NULL, 0, &status);
    return count_or(err, preflight_status(status), length, -2);
}

/* Here an overflow is a failure and the needed length is lost, so call the sizing function first.
   A buffer of exactly that length is enough: a missing terminator is only a warning in ICU, and
   the text is then not NUL-terminated. */
int32_t rorar_icu_regex_group_utf16(RorarIcuRegex* regex, int32_t group, uint16_t* buffer, int32_t capacity,
    RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uregex_group(icu(regex), group, buffer, capacity, &status);
    return count_or(err, status, length, -2);
}

/* The shared signature of uregex_replaceAll and uregex_replaceFirst, which lets one function serve
   both. */
typedef int32_t (*Replacer)(URegularExpression*, UChar const*, int32_t, UChar*, int32_t, UErrorCode*);

/* Common body of the four replace functions. The reset drops the current match, so a find_next
   loop cannot carry on across a replacement. In the replacement text ICU reads `$1` as a group
   reference and a backslash as an escape. */
static int32_t replace(Replacer replacer, RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    uint16_t* buffer, int32_t capacity, int preflight, RorarIcuError* err)
{
    UErrorCode status = U_ZERO_ERROR;
    uregex_reset(icu(regex), 0, &status);
    if (U_FAILURE(status))
        return report(err, status), -1;
    static UChar const empty[1] = { 0 };
    int32_t result = replacer(icu(regex), replacement ? replacement : empty, length, buffer, capacity, &status);
    /* Only the sizing call forgives an overflow; when writing, it means the buffer was too small
       and gives -1. */
    if (preflight)
        status = preflight_status(status);
    return count_or(err, status, result, -1);
}

int32_t rorar_icu_regex_replace_all_utf16_len(RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    RorarIcuError* err)
{
    return replace(uregex_replaceAll, regex, replacement, length, NULL, 0, 1, err);
}

int32_t rorar_icu_regex_replace_all_utf16(RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    uint16_t* buffer, int32_t capacity, RorarIcuError* err)
{
    /* Passes 0 for preflight, so capacity must be at least the length the sizing twin returned for
       the same text and replacement. */
    return replace(uregex_replaceAll, regex, replacement, length, buffer, capacity, 0, err);
}

int32_t rorar_icu_regex_replace_first_utf16_len(RorarIcuRegex* regex, uint16_t const* replacement,
    int32_t length, RorarIcuError* err)
{
    return replace(uregex_replaceFirst, regex, replacement, length, NULL, 0, 1, err);
}

int32_t rorar_icu_regex_replace_first_utf16(RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    uint16_t* buffer, int32_t capacity, RorarIcuError* err)
{
    return replace(uregex_replaceFirst, regex, replacement, length, buffer, capacity, 0, err);
}

/* ==== Character properties ==== */

int32_t rorar_icu_char_name(int32_t code_point, char* buffer, int32_t capacity)
{
    UErrorCode status = U_ZERO_ERROR;
    /* No preflight here: a buffer too small for the name gives -1, so the length cannot be asked
       for in advance. */
    int32_t length = u_charName(code_point, U_UNICODE_CHAR_NAME, buffer, capacity, &status);
    return U_FAILURE(status) ? -1 : length;
}

/* The number is ICU's UCharCategory value, the general category. */
int32_t rorar_icu_char_type(int32_t code_point) { return (int32_t)u_charType(code_point); }

/* ICU answers -1 for a code point that is not a decimal digit. */
int32_t rorar_icu_char_digit_value(int32_t code_point) { return u_charDigitValue(code_point); }

double rorar_icu_get_numeric_value(int32_t code_point) { return u_getNumericValue(code_point); }

int32_t rorar_icu_get_int_property_value(int32_t code_point, int32_t property)
{
    return u_getIntPropertyValue(code_point, (UProperty)property);
}

int32_t rorar_icu_has_binary_property(int32_t code_point, int32_t property)
{
    return u_hasBinaryProperty(code_point, (UProperty)property) ? 1 : 0;
}

/* The plain and the U_ variants differ: the Roman numeral U+2160 is no letter by category, so
   ALPHA gives 0, but it has the Alphabetic property, so U_ALPHABETIC gives 1. */
int32_t rorar_icu_char_predicate(int32_t c, uint32_t predicate)
{
    UBool answer;
    switch (predicate) {
    case RORAR_ICU_IS_ALNUM: answer = u_isalnum(c); break;
    case RORAR_ICU_IS_ALPHA: answer = u_isalpha(c); break;
    case RORAR_ICU_IS_U_ALPHABETIC: answer = u_isUAlphabetic(c); break;
    case RORAR_ICU_IS_BASE: answer = u_isbase(c); break;
    case RORAR_ICU_IS_BLANK: answer = u_isblank(c); break;
    case RORAR_ICU_IS_CNTRL: answer = u_iscntrl(c); break;
    case RORAR_ICU_IS_DIGIT: answer = u_isdigit(c); break;
    case RORAR_ICU_IS_XDIGIT: answer = u_isxdigit(c); break;
    case RORAR_ICU_IS_GRAPH: answer = u_isgraph(c); break;
    case RORAR_ICU_IS_LOWER: answer = u_islower(c); break;
    case RORAR_ICU_IS_U_LOWERCASE: answer = u_isULowercase(c); break;
    case RORAR_ICU_IS_PRINT: answer = u_isprint(c); break;
    case RORAR_ICU_IS_PUNCT: answer = u_ispunct(c); break;
    case RORAR_ICU_IS_SPACE: answer = u_isspace(c); break;
    case RORAR_ICU_IS_TITLE: answer = u_istitle(c); break;
    case RORAR_ICU_IS_UPPER: answer = u_isupper(c); break;
    case RORAR_ICU_IS_U_UPPERCASE: answer = u_isUUppercase(c); break;
    case RORAR_ICU_IS_U_WHITE_SPACE: answer = u_isUWhiteSpace(c); break;
    default: answer = 0; break;
    }
    return answer ? 1 : 0;
}
