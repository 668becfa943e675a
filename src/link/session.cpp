/*
 * Opens a serial port or takes any other link, binds it to a dialogue, and drives the module
 * through a probe, its identity and a configuration. Each step's outcome or port fault becomes a
 * session_fault and a reason in s.why. The expected order is session_open (or session_attach for a
 * link that is not a port), then session_wake, session_identity and session_send, and last
 * session_close. The session holds the shared state: the port, the dialogue, the settings and the
 * last fault.
 */
#include "session.hpp"

#include <cstring>

#include "timestamp.hpp"

namespace veld {

namespace {

// session_wake passes this to probe, so "AT" is sent at most three times.
constexpr int probe_tries = 3;

// The context is the serial_port that session_open puts into the link; the call goes on to the
// port unchanged.
link_step read_port(void *context, char *buffer, std::size_t capacity, long timeout_ms, std::size_t &got) {
    return port_read(*static_cast<serial_port *>(context), buffer, capacity, timeout_ms, got);
}

link_step write_port(void *context, const char *data, std::size_t len, long timeout_ms) {
    return port_write(*static_cast<serial_port *>(context), data, len, timeout_ms);
}

long long port_clock(void *) { return steady_clock_ms(); }

// ok maps to none. write_timeout becomes stalled, and port_error becomes hung_up.
session_fault fault_of(outcome result) {
    switch (result) {
        case outcome::refused: return session_fault::refused;
        case outcome::timeout: return session_fault::timeout;
        case outcome::write_timeout: return session_fault::stalled;
        case outcome::port_error: return session_fault::hung_up;
        case outcome::interrupted: return session_fault::interrupted;
        case outcome::withheld: return session_fault::withheld;
        case outcome::ok: break;
    }
    return session_fault::none;
}

// Only in_use and not_a_port keep a fault of their own; a bad rate, a missing device or a failed
// setup all count as cannot_open.
session_fault fault_of(port_fault fault) {
    switch (fault) {
        case port_fault::none: return session_fault::none;
        case port_fault::in_use: return session_fault::in_use;
        case port_fault::not_a_port: return session_fault::not_a_port;
        case port_fault::bad_rate:
        case port_fault::gone:  // no port there to open: nothing hung up
        case port_fault::cannot_open:
        case port_fault::cannot_configure: break;
    }
    return session_fault::cannot_open;
}

// The reason for outcome (every one but ok) during `what`, a command's
// description.
bool describe_outcome(session &s, outcome result, const char *what) {
    // The fault is set before the message is chosen, so callers such as ask_identity can overwrite
    // it afterwards.
    s.fault = fault_of(result);
    switch (result) {
        case outcome::refused:
            // d.line holds the refusal's last whole line and has no terminator, so its length
            // bounds the print.
            return fail(s.why, "the module refused %s: %.*s", what, static_cast<int>(s.d.line_len), s.d.line);
        case outcome::timeout:
            // This uses the configured timeout, not d.timeout_ms, which session_wake changes only
            // for the probe.
            return fail(s.why, "no final result code to %s within %.6g s", what,
                        s.settings.timeout_ms / 1000.0);
        case outcome::write_timeout:
            return fail(s.why, "timeout writing %s", what);
        case outcome::port_error:
            return fail(s.why, "%s failed (hung up?) during %s", s.device, what);
        case outcome::interrupted:
            return fail(s.why, "interrupted during %s", what);
        case outcome::withheld:
            return fail(s.why, "%s withheld", what);
        case outcome::ok:
            break;
    }
    return true;
}

// An identity line: digits, perhaps after "+CGSN: " and in quotes.
bool read_identity(const char *line, std::size_t len, const char *prefix, std::size_t low,
                   std::size_t high, const char *&digits, std::size_t &count) {
    // The prefix is optional. For example, '+CGSN: "123456789012345"' loses its prefix, the space
    // and both quotes, leaving 15 digits; a bare line is read as it stands.
    const std::size_t n = std::strlen(prefix);
    if (len >= n && std::memcmp(line, prefix, n) == 0) {
        line += n;
        len -= n;
        while (len > 0 && *line == ' ') ++line, --len;
    }
    // Quotes are removed only when the line both starts and ends with one.
    if (len >= 2 && line[0] == '"' && line[len - 1] == '"') ++line, len -= 2;
    digits = line;
    count = len;
    return len >= low && len <= high && all_digits(line, len);
}

// The module's answer to command: an identity of low to high digits in
// out, else false with the reason; a refusal or one that is no identity
// is the identity's fault (missing), as is a timeout where unanswered.
bool ask_identity(session &s, const char *command, const char *prefix, std::size_t low,
                  std::size_t high, const char *name, char *out, session_fault missing, bool unanswered) {
    dialogue &d = s.d;
    const outcome result = exchange(d, command, std::strlen(command), "\r");
    if (result != outcome::ok) {
        describe_outcome(s, result, command);
        // A refusal always counts as the missing identity. A timeout counts only when unanswered
        // is set, which is true for the IMEI and false for the IMSI.
        if (result == outcome::refused || (unanswered && result == outcome::timeout)) s.fault = missing;
        return false;
    }
    // The first information line that reads as an identity wins, so unsolicited lines among them
    // are passed over.
    for (std::size_t i = 0; i < d.info_count; ++i) {
        const char *digits = nullptr;
        std::size_t count = 0;
        if (read_identity(d.info[i], d.info_len[i], prefix, low, high, digits, count)) {
            // out must hold high digits plus the terminator.
            std::memcpy(out, digits, count);
            out[count] = '\0';
            return true;
        }
    }
    char digits[32];
    s.fault = missing;
    // For example, low == high == 15 gives "15 digits".
    if (low == high) std::snprintf(digits, sizeof digits, "%zu digits", low);
    else std::snprintf(digits, sizeof digits, "%zu to %zu digits", low, high);
    if (d.info_count == 0) return fail(s.why, "the module answered %s with no %s (%s)", command, name, digits);
    // Only the first information line is quoted.
    return fail(s.why, "the module's answer to %s is not an %s (%s): '%.*s'", command, name, digits,
                static_cast<int>(d.info_len[0]), d.info[0]);
}

}  // namespace

bool session_open(session &s, const char *device, const port_settings &settings,
                  std::FILE *log, const text_sink &verbose, const char *program) {
    s.device = device;
    // On failure, port_open has already written the reason into s.why.
    s.open = port_open(s.port, device, settings.baud, settings.rtscts, s.why);
    if (!s.open) {
        s.fault = fault_of(s.port.fault);
        return false;
    }
    // session_attach resets s.open to false, so it must be set again after this call.
    session_attach(s, device, {&s.port, read_port, write_port, port_clock}, settings, log, verbose, program);
    s.open = true;
    return true;
}

void session_attach(session &s, const char *device, const link &io, const port_settings &settings,
                    std::FILE *log, const text_sink &verbose, const char *program) {
    s.device = device;
    s.settings = settings;
    s.open = false;
    s.why.text[0] = '\0';
    s.fault = session_fault::none;
    // Starting from a fresh dialogue drops pending bytes, the echo flag and the last command's
    // lines.
    s.d = dialogue{};
    s.d.io = io;
    s.d.timeout_ms = settings.timeout_ms;
    s.d.log = log;
    s.d.verbose = verbose;
    s.d.program = program;
}

bool session_wake(session &s, long timeout_ms, bool &no_answer) {
    // The probe's own timeout applies only here; the configured one is put back before any later
    // exchange.
    s.d.timeout_ms = timeout_ms;
    const outcome result = probe(s.d, probe_tries);
    s.d.timeout_ms = s.settings.timeout_ms;
    // Only a timeout means no answer; any other failure is described as usual.
    no_answer = result == outcome::timeout;
    if (no_answer) {
        s.fault = session_fault::no_answer;
        return fail(s.why, "no answer from %s", s.device);
    }
    return describe_outcome(s, result, "the probe AT");
}

bool session_identity(session &s, identity &id) {
    // The IMSI is asked for only if the IMEI was read.
    return ask_identity(s, "AT+CGSN", "+CGSN:", imei_digits, imei_digits, "IMEI", id.imei, session_fault::no_identity,
                        true) &&
           ask_identity(s, "AT+CIMI", "+CIMI:", min_imsi_digits, max_imsi_digits, "IMSI", id.imsi,
                        session_fault::no_sim, false);
}

bool session_send(session &s, const framing &f, std::size_t &acknowledged,
                  bool (*before_line)(const void *context, std::size_t k, std::size_t total),
                  const void *context) {
    const outcome result = send_config(s.d, f, acknowledged, before_line, context);
    if (result == outcome::ok) return true;
    char what[64];
    std::snprintf(what, sizeof what, "line %zu of %zu", acknowledged + 1, f.line_count);
    return describe_outcome(s, result, what);
}

void session_close(session &s) {
    // A session made by session_attach alone has open false, so its link is left to whoever
    // supplied it.
    if (s.open) port_close(s.port);
    s.open = false;
}

}  // namespace veld
