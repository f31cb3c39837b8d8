// Forward declarations, so that headers need not pull in full definitions.
#pragma once

namespace tanvo {

class Value;
class BigInt;
class ObjectValue;
struct ObjectData;
struct DateValue;
struct DurationValue;
class TanvoError;
struct SourceSpan;
class Runtime;
class CallContext;

using i128 = __int128;
using u128 = unsigned __int128;

}
