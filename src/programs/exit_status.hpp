// Each companion program's exit statuses, one enum each: its values are
// the statuses the program ends with, its main maps its outcomes to one
// of them in one place, and its usage text and man page say each one (a
// test holds them to it). veldconf's own are fixed with its usage text.
#pragma once

namespace veld {

enum class decode_exit { printed = 0, fault = 1, usage = 2, last = usage };

enum class send_exit { acknowledged = 0, module_failed = 1, usage = 2, record_lost = 3, last = record_lost };

// 3 goes before 4, 4 before 1.
enum class provision_exit { no_failure = 0, failed = 1, usage = 2, record_lost = 3, ledger_behind = 4, last = ledger_behind };

enum class ledger_exit { done = 0, found = 1, refused = 2, last = refused };

template <typename Exit>
constexpr int exit_code(Exit e) {
    return static_cast<int>(e);
}

}  // namespace veld
