/*
 * Moves a port's life through its phases only by the steps phase_may_follow allows, and ends it
 * once. begin_life puts the life in its first phase and stamps the record with device, slot and
 * wall-clock start. enter_phase refuses any step the table forbids. conclude copies an ending into
 * the record and sets the phase to finished. end_with builds those endings from printf-style words
 * or from a reason already written.
 */
#include "port_life.hpp"

#include <cstdarg>
#include <cstdio>

#include "timestamp.hpp"

namespace veld {

bool phase_may_follow(port_phase from, port_phase to) {
    // Finished may follow every phase but itself. It is tested before the switch, so each case
    // below lists only its forward steps.
    if (to == port_phase::finished) return from != port_phase::finished;
    switch (from) {
        case port_phase::opening: return to == port_phase::probing;
        case port_phase::probing: return to == port_phase::parked || to == port_phase::identified;
        case port_phase::parked: return to == port_phase::probing;
        case port_phase::identified: return to == port_phase::claimed;
        case port_phase::claimed: return to == port_phase::sending;
        // Sending has no successor but finished, which the test above already allowed.
        case port_phase::sending:
        case port_phase::finished: break;
    }
    return false;
}

void begin_life(port_life &life, const std::string &device, const std::string &slot) {
    life.phase = port_phase::opening;
    life.record.device = device;
    life.record.slot = slot;
    life.record.started_ms = wall_clock_ms();
}

bool enter_phase(port_life &life, port_phase phase) {
    if (!phase_may_follow(life.phase, phase)) return false;
    life.phase = phase;
    return true;
}

void conclude(port_life &life, const ending &e) {
    // The atomic phase is read once, so the finished test and the claimed comparison below see the
    // same value.
    const port_phase reached = life.phase;
    if (reached == port_phase::finished) return;
    port_record &r = life.record;
    r.what = e.what;
    r.why = e.why;
    r.before = e.before;
    r.code = e.code;
    // This compares phases by their declared order. A life concluded while identified drops its
    // config, and one concluded while claimed or sending keeps it.
    if (reached < port_phase::claimed) r.config = nullptr;  // nothing of it was this port's to send
    life.phase = port_phase::finished;
}

ending end_with(result what, result_code code, const char *format, ...) {
    ending e{what, {}, false, code};
    va_list values;
    va_start(values, format);
    // The words are cut to fit why.text and stay terminated.
    std::vsnprintf(e.why.text, sizeof e.why.text, format, values);
    va_end(values);
    return e;
}

ending end_with(result what, result_code code, const reason &why) { return {what, why, false, code}; }

}  // namespace veld
