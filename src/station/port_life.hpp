// One port's life in the station, from its opening to its record: it owns
// the conversation, the working transcript and the record, and its one
// phase says where it stands, for the jobs, the live view and the counts.
// The life ends once, concluded with a result and a reason: conclude is
// the only writer of the record's result, and until then the record has
// none.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "port_record.hpp"
#include "session.hpp"

namespace veld {

// opening: its port being opened; probing: its module asked whether it is
// there; parked: open, its module not answering yet, holding no job until
// it is probed again; identified: its module's IMEI and IMSI known;
// claimed: the module this port's to configure, here and in the ledger,
// its configuration made; sending: a line of it gone out; finished:
// concluded.
enum class port_phase { opening, probing, parked, identified, claimed, sending, finished };

// Whether a life in phase from may go on to phase to: through the phases
// in order, between probing and parked while the module boots, and to
// finished from any phase before it.
bool phase_may_follow(port_phase from, port_phase to);

// How a life ends, where a step decides it: the result, why (empty when
// configured) and its code, and, skipped, whether an earlier run
// configured it so.
struct ending {
    result what;
    reason why;
    bool before;
    result_code code;
};

struct port_life {
    std::atomic<port_phase> phase;
    session conversation;
    std::FILE *log;       // the transcript, or null
    std::string partial;  // the transcript's working name
    port_record record;   // its result result::none until concluded
    long long opened_ms;  // on the steady clock
};

// The life at device (in slot, or none), in its first phase.
void begin_life(port_life &life, const std::string &device, const std::string &slot);

// The life goes on to phase, one that phase_may_follow allows (false, and
// nothing changes, when it does not).
bool enter_phase(port_life &life, port_phase phase);

// Concludes the life with e: the record takes its result and reason, and
// names a command only if the module was claimed; the phase is finished.
// A life concluded once stays as it was.
void conclude(port_life &life, const ending &e);

// An ending with the reason's words, printf-style.
ending end_with(result what, result_code code, const char *format, ...);

// An ending with a reason already in words.
ending end_with(result what, result_code code, const reason &why);

}  // namespace veld
