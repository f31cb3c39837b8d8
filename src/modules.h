// The switchable runtime modules, the set of disabled ones, and the gate that refuses their built-ins.
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo {

#define TANVO_ENUMERATE_RUNTIME_MODULES(M) \
    M(Regex, "regex")                      \
    M(Dbal, "dbal")                        \
    M(Files, "files")                      \
    M(System, "system")                    \
    M(Web, "web")                          \
    M(Sessions, "sessions")                \
    M(Security, "security")                \
    M(Json, "json")                        \
    M(Crypto, "crypto")                    \
    M(Sleep, "sleep")                      \
    M(Xml, "xml")                          \
    M(Media, "media")                      \
    M(Pdf, "pdf")                          \
    M(Serialization, "serialization")

enum class RuntimeModule : uint8_t {
#define M(module, name) module,
    TANVO_ENUMERATE_RUNTIME_MODULES(M)
#undef M
};

inline constexpr std::array ALL_RUNTIME_MODULES = {
#define M(module, name) RuntimeModule::module,
    TANVO_ENUMERATE_RUNTIME_MODULES(M)
#undef M
};

namespace runtime_module {

// The canonical name, as configuration, the environment and the gate's message spell it.
std::string_view name(RuntimeModule);

// Names of configuration files and of TANVO_MODULES_DISABLED: canonical names and aliases,
// trimmed, with blanks and dashes read as underscores, in any ASCII letter case.
std::optional<RuntimeModule> from_config_name(std::string_view);

// The module a built-in global name belongs to; letter case of A-Z is ignored.
std::optional<RuntimeModule> for_global_name(std::string_view);

// The module a built-in member name belongs to; exact match, the routers pass lower case.
std::optional<RuntimeModule> for_member_name(std::string_view);

}

// An ordered set of disabled modules; the empty set means every module is on.
class RuntimeModuleSet {
public:
    static RuntimeModuleSet from_env();
    // Words of a module list: split at tab, line feed, carriage return, blank, "," and ";".
    // Unknown words are skipped.
    static RuntimeModuleSet from_list(std::string_view);

    bool contains(RuntimeModule module) const { return m_bits & bit(module); }
    bool empty() const { return m_bits == 0; }
    size_t size() const { return __builtin_popcount(m_bits); }

    void set_enabled(RuntimeModule module, bool enabled)
    {
        if (enabled)
            m_bits &= ~bit(module);
        else
            m_bits |= bit(module);
    }
    void set_all_enabled(bool enabled) { m_bits = enabled ? 0 : ALL_BITS; }

    // Canonical names in module order, joined with ",".
    std::string disabled_env_value() const;

    bool operator==(RuntimeModuleSet const&) const = default;

private:
    static constexpr uint16_t bit(RuntimeModule module) { return uint16_t(1u << unsigned(module)); }
    static constexpr uint16_t ALL_BITS = uint16_t((1u << ALL_RUNTIME_MODULES.size()) - 1);

    uint16_t m_bits = 0;
};

// ==== The gate ====

// "runtime module `{module}` is disabled; `{called_name}` is unavailable"
TanvoError module_gate_error(RuntimeModule, std::string_view called_name);

Result<void> ensure_module_enabled(RuntimeModuleSet const& disabled, RuntimeModule, std::string_view called_name);

// Whether TANVO_ALLOW_SERVICE_SYS_PROCESS lets service states start processes; read on every call.
bool service_sys_process_allowed();

// Child processes need the system module, and in a service state also the environment's permission.
Result<void> ensure_sys_process_available(RuntimeModuleSet const& disabled, bool is_service_state,
    std::string_view called_name);

}
