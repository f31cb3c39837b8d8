/* The system's own C interface over ICU regular expressions and character properties.
 * Plain C types only, so no ICU header reaches the C++ side. Positions and lengths are
 * UTF-16 code units; every function that takes an error record accepts NULL for it. */
#ifndef TANVO_ICU_REGEX_WRAPPER_H
#define TANVO_ICU_REGEX_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both sides read and write this record, so its layout is fixed: no padding. */
typedef struct RorarIcuError {
    int32_t status; /* ICU's UErrorCode: above 0 is a failure */
    int32_t line;   /* the parse error's line for rorar_icu_regex_open, else -1 */
    int32_t offset; /* the parse error's offset for rorar_icu_regex_open, else -1 */
    char name[64];  /* u_errorName of the status, NUL-terminated */
} RorarIcuError;

/* An ICU regular expression; the caller owns it and closes it exactly once. */
typedef struct RorarIcuRegex RorarIcuRegex;

RorarIcuRegex* rorar_icu_regex_open(uint16_t const* pattern, int32_t length, uint32_t flags, RorarIcuError* err);
void rorar_icu_regex_close(RorarIcuRegex* regex);
/* A new handle on the same compiled pattern (ICU shares it), with its own subject, match and
 * default limits. */
RorarIcuRegex* rorar_icu_regex_clone(RorarIcuRegex const* regex, RorarIcuError* err);
/* ICU's match limits: time in its units of about 10,000 matcher steps, stack in bytes; 0 is none. */
int32_t rorar_icu_regex_set_limits(RorarIcuRegex* regex, int32_t time_limit, int32_t stack_limit, RorarIcuError* err);
/* ICU reads the text in place: it must stay alive and unchanged while the handle uses it. */
int32_t rorar_icu_regex_set_text(RorarIcuRegex* regex, uint16_t const* text, int32_t length, RorarIcuError* err);
int32_t rorar_icu_regex_reset(RorarIcuRegex* regex, int32_t index, RorarIcuError* err);

/* 1 for a match, 0 for none, -1 on failure. */
int32_t rorar_icu_regex_find(RorarIcuRegex* regex, int32_t start, RorarIcuError* err);
int32_t rorar_icu_regex_find_next(RorarIcuRegex* regex, RorarIcuError* err);
int32_t rorar_icu_regex_matches(RorarIcuRegex* regex, int32_t start, RorarIcuError* err);
int32_t rorar_icu_regex_looking_at(RorarIcuRegex* regex, int32_t start, RorarIcuError* err);

/* -1 on failure. */
int32_t rorar_icu_regex_group_count(RorarIcuRegex* regex, RorarIcuError* err);
int32_t rorar_icu_regex_group_number_from_name(RorarIcuRegex* regex, char const* name, int32_t length,
    RorarIcuError* err);
/* 0 with the span stored through the non-null pointers (-1 for a group that took no part);
 * -1 on failure with nothing stored. */
int32_t rorar_icu_regex_group_span(RorarIcuRegex* regex, int32_t group, int32_t* start, int32_t* end,
    RorarIcuError* err);
/* -2 on failure; the length pre-flight treats ICU's buffer overflow as success. */
int32_t rorar_icu_regex_group_utf16_len(RorarIcuRegex* regex, int32_t group, RorarIcuError* err);
int32_t rorar_icu_regex_group_utf16(RorarIcuRegex* regex, int32_t group, uint16_t* buffer, int32_t capacity,
    RorarIcuError* err);

/* Each rewinds the matcher to 0 first; -1 on failure. */
int32_t rorar_icu_regex_replace_all_utf16_len(RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    RorarIcuError* err);
int32_t rorar_icu_regex_replace_all_utf16(RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    uint16_t* buffer, int32_t capacity, RorarIcuError* err);
int32_t rorar_icu_regex_replace_first_utf16_len(RorarIcuRegex* regex, uint16_t const* replacement,
    int32_t length, RorarIcuError* err);
int32_t rorar_icu_regex_replace_first_utf16(RorarIcuRegex* regex, uint16_t const* replacement, int32_t length,
    uint16_t* buffer, int32_t capacity, RorarIcuError* err);

/* ==== Character properties ==== */

/* The length of the name (0 when the code point has none), or -1 on failure. */
int32_t rorar_icu_char_name(int32_t code_point, char* buffer, int32_t capacity);
int32_t rorar_icu_char_type(int32_t code_point);
int32_t rorar_icu_char_digit_value(int32_t code_point);
/* -123456789 when the code point has no numeric value. */
double rorar_icu_get_numeric_value(int32_t code_point);
int32_t rorar_icu_get_int_property_value(int32_t code_point, int32_t property);
int32_t rorar_icu_has_binary_property(int32_t code_point, int32_t property);

/* Callers depend on this numbering. */
enum RorarIcuPredicate {
    RORAR_ICU_IS_ALNUM = 0,
    RORAR_ICU_IS_ALPHA = 1,
    RORAR_ICU_IS_U_ALPHABETIC = 2,
    RORAR_ICU_IS_BASE = 3,
    RORAR_ICU_IS_BLANK = 4,
    RORAR_ICU_IS_CNTRL = 5,
    RORAR_ICU_IS_DIGIT = 6,
    RORAR_ICU_IS_XDIGIT = 7,
    RORAR_ICU_IS_GRAPH = 8,
    RORAR_ICU_IS_LOWER = 9,
    RORAR_ICU_IS_U_LOWERCASE = 10,
    RORAR_ICU_IS_PRINT = 11,
    RORAR_ICU_IS_PUNCT = 12,
    RORAR_ICU_IS_SPACE = 13,
    RORAR_ICU_IS_TITLE = 14,
    RORAR_ICU_IS_UPPER = 15,
    RORAR_ICU_IS_U_UPPERCASE = 16,
    RORAR_ICU_IS_U_WHITE_SPACE = 17,
};
/* 1 or 0; 0 for a predicate number above 17. */
int32_t rorar_icu_char_predicate(int32_t code_point, uint32_t predicate);

#ifdef __cplusplus
}
#endif

#endif
