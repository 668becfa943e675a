#include "plant_ledger.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>

#include "port.hpp"
#include "process.hpp"
#include "recreate.hpp"
#include "report.hpp"
#include "sync.hpp"
#include "timestamp.hpp"

namespace veld {

namespace {

// The run's end, said to the ledger, waits at most this long.
constexpr long last_call_ms = 2000;

// Set while the results behind are tried as the run ends: Ctrl-C has been
// said by then, and only a second one ends the try.
std::atomic<bool> catching_up_at_end{false};

// While results are behind, the ledger is tried again this often, so that
// they go in as soon as it answers; each try is given as long.
constexpr long behind_retry_ms = 250;

// The claim a result ends: its run's, from its port.
claim_request claim_of(const result_row &row) {
    return {row.lot, row.imei, row.imsi, row.station, row.run, row.device, "", "", "", false};
}

// A result the ledger refused ends its claim all the same. On the
// ledger's thread.
void finish_refused(const ledger &l, const result_row &row, const reason &words) {
    reason ignored;
    if (!row.imei.empty() && !row.imsi.empty()) l.finish_refused(l.context, claim_of(row), words.text, ignored);
}

// The results held back, oldest first, until one cannot reach the
// ledger; one the ledger refuses is passed over. On the ledger's thread.
bool catch_up(plant_ledger &p, reason &why) {
    for (;;) {
        result_row row;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            if (p.behind.empty()) return true;
            row = p.behind.front().row;
        }
        receipt taken;
        const bool added = p.ops.add_result(p.ops.context, row, taken, why);
        if (!added && !p.ops.reachable(p.ops.context)) return false;
        if (!added) finish_refused(p.ops, row, why);
        if (added) take_receipt(p, taken);
        std::lock_guard<std::mutex> hold(p.lock);
        p.behind.erase(p.behind.begin());
        p.caught_up += added;
    }
}

// A request run: the results behind first, then its call, within its
// deadline. On the ledger's thread.
bool serve_request(plant_ledger &p, ledger_request &q) {
    p.ops.set_deadline(p.ops.context, q.deadline_ms);
    return catch_up(p, q.why) && q.call(p.ops, q.why);
}

// Whether the ledger answered, after a call: its going away said once,
// with why, and its coming back, with the held results that went in.
// Called with p.lock held.
void note_reach(plant_ledger &p, bool reachable, const reason &why) {
    if (reachable == !p.away || p.say == nullptr) {
        p.away = !reachable;
        return;
    }
    p.away = !reachable;
    if (p.away) {
        p.caught_up = 0;
        std::string words = why.text;
        for (const char *said : {"cannot reach the ledger: ", "the ledger: "}) {  // said here already
            if (words.rfind(said, 0) == 0) words.erase(0, std::strlen(said));
        }
        p.say(p.say_context, "the ledger cannot be reached: " + words +
                                 "; results stay in the report and go in once it answers");
    } else {
        p.say(p.say_context, "the ledger answers again: " + std::to_string(p.caught_up) +
                                 (p.caught_up == 1 ? " held result went in" : " held results went in"));
    }
}

// A heartbeat's answer taken: the lease as it is now, and each claim the
// answer names confirmed as of the moment it was sent; a claim confirmed
// before that moment and not named is lost. Called with p.lock held.
void take_renewal(plant_ledger &p, const renewal &answer, long long sent_ms) {
    p.lease_seconds = answer.lease_seconds;
    for (auto &h : p.held) {
        bool named = false;
        for (const std::string &module : answer.held) named = named || module == h.first;
        if (named && h.second.confirmed_ms < sent_ms) h.second.confirmed_ms = sent_ms;
        if (!named && h.second.confirmed_ms < sent_ms) h.second.lost = true;
    }
}

// One heartbeat, within a third of the lease; the results behind follow
// it, as the ledger answers again. Called with p.lock held, which it lets
// go during the calls.
void beat(plant_ledger &p, std::unique_lock<std::mutex> &hold) {
    const long long sent = steady_clock_ms();
    const run_seen run = p.run;
    p.ops.set_deadline(p.ops.context, sent + p.lease_seconds * 1000 / 3);
    hold.unlock();
    renewal answer{};
    reason why;
    bool renewed = p.ops.renew(p.ops.context, run, answer, why);
    const bool reachable = renewed || p.ops.reachable(p.ops.context);
    if (renewed) catch_up(p, why);  // what does not reach the ledger now goes at the next heartbeat
    hold.lock();
    if (renewed) take_renewal(p, answer, sent);
    note_reach(p, reachable, why);
}

// The results behind tried once more before the run ends, within
// last_catch_up_ms (a second Ctrl-C ends it at once); those that went in
// counted in at_end. Called with p.lock held, which it lets go.
void catch_up_at_end(plant_ledger &p, std::unique_lock<std::mutex> &hold) {
    if (p.behind.empty()) return;
    const std::size_t before = p.behind.size();
    p.ops.set_deadline(p.ops.context, steady_clock_ms() + last_catch_up_ms);
    hold.unlock();
    reason why;
    catching_up_at_end = true;
    const bool reachable = catch_up(p, why) || p.ops.reachable(p.ops.context);
    catching_up_at_end = false;
    hold.lock();
    p.at_end = before - p.behind.size();
    if (reachable) p.away = false;  // the summary says what went in
    else note_reach(p, reachable, why);
}

// While results are behind, one try to put them in, within
// behind_retry_ms; the ledger's coming back is said as for any call.
// Called with p.lock held, which it lets go.
void try_behind(plant_ledger &p, std::unique_lock<std::mutex> &hold) {
    p.ops.set_deadline(p.ops.context, steady_clock_ms() + behind_retry_ms);
    hold.unlock();
    reason why;
    const bool reachable = catch_up(p, why) || p.ops.reachable(p.ops.context);
    hold.lock();
    note_reach(p, reachable, why);
}

void serve(plant_ledger &p) {
    std::unique_lock<std::mutex> hold(p.lock);
    long long last_beat = -(1LL << 40);  // none yet: the run is seen from its start
    long long last_try = 0;
    for (;;) {
        const long long now = steady_clock_ms();
        const long long next_beat = last_beat + p.lease_seconds * 1000 / 3;  // the lease as last answered
        const long long next_try = p.behind.empty() ? next_beat : last_try + behind_retry_ms;
        if (!p.queue.empty()) {
            const std::shared_ptr<ledger_request> q = p.queue.front();
            p.queue.pop_front();
            q->taken = true;
            q->sent_ms = now;
            hold.unlock();
            const bool ok = serve_request(p, *q);
            const bool reachable = ok || p.ops.reachable(p.ops.context);
            hold.lock();
            q->ok = ok;
            q->lost = !reachable;
            q->done = true;
            note_reach(p, reachable, q->why);
            p.answered.notify_all();
        } else if (p.stopping) {
            break;
        } else if (now >= next_beat) {
            last_beat = now;
            beat(p, hold);
        } else if (now >= next_try) {
            last_try = now;
            try_behind(p, hold);
        } else {
            p.wake.wait_for(hold, std::chrono::milliseconds((next_try < next_beat ? next_try : next_beat) - now));
        }
    }
    catch_up_at_end(p, hold);
    const std::string run = p.run.run;
    p.ops.set_deadline(p.ops.context, steady_clock_ms() + last_call_ms);
    hold.unlock();
    reason why;  // a run whose end is not said ends with its lease
    p.ops.end_run(p.ops.context, run, why);
}

// Hands call to the ledger's thread and waits for its answer: a request
// not begun within wait_ms is given up; one begun ends by its deadline.
// sent_ms: when the call was sent.
bool ask(plant_ledger &p, std::function<bool(const ledger &, reason &)> call, long wait_ms, long long &sent_ms,
         bool &lost, reason &why) {
    lost = true;
    const auto q = std::make_shared<ledger_request>();
    q->call = std::move(call);
    q->deadline_ms = steady_clock_ms() + wait_ms;
    std::unique_lock<std::mutex> hold(p.lock);
    if (!p.thread.joinable()) return fail(why, "the station could not start its ledger thread");
    p.queue.push_back(q);
    p.wake.notify_all();
    const auto left = std::chrono::milliseconds(q->deadline_ms - steady_clock_ms());
    if (!p.answered.wait_for(hold, left, [&q] { return q->done || q->taken; })) {
        for (auto at = p.queue.begin(); at != p.queue.end(); ++at) {
            if (*at == q) {
                p.queue.erase(at);
                break;
            }
        }
        return fail(why, "no answer within %g s", static_cast<double>(wait_ms) / 1000.0);
    }
    p.answered.wait(hold, [&q] { return q->done; });
    sent_ms = q->sent_ms;
    lost = q->lost;
    return q->ok || fail(why, "%s", q->why.text);
}

// How a port ends whose call (what) the ledger did not answer: lost, it
// cannot be reached within the call's deadline (why said once on
// standard error, with libpq's words, as the ledger goes away); else it
// refused the call, in its words.
ending ledger_failed(bool lost, const char *what, const reason &why) {
    const char *words = std::strncmp(why.text, "the ledger: ", 12) == 0 ? why.text + 12 : why.text;
    if (!lost) return end_with(result::failed, result_code::ledger_refused, "the ledger refused the %s: %s", what, words);
    return end_with(result::failed, result_code::ledger_unreachable,
                    "the ledger cannot be reached: no server that takes writes answered within %g s",
                    static_cast<double>(ledger_call_ms) / 1000.0);
}

// What the answer makes of the port: claimed, or how it ends.
bool take_answer(const claim_answer &a, port_record &r, ending &e) {
    switch (a.outcome) {
        case claim_outcome::claimed: r.claimed = true; return true;
        case claim_outcome::configured:
            e = end_with(result::skipped, result_code::configured_before, "configured at %s by %s", a.since.c_str(), a.station.c_str());
            e.before = true;
            return false;
        case claim_outcome::other_command:
            e = end_with(result::failed, result_code::other_command, "configured at %s by %s as %s (configuring it anew takes another lot)",
                         a.since.c_str(), a.station.c_str(), a.other.c_str());
            return false;
        case claim_outcome::busy:
            e = end_with(result::skipped, result_code::busy, "being configured by %s since %s", a.station.c_str(), a.since.c_str());
            return false;
        case claim_outcome::unfinished:
            e = end_with(result::failed, result_code::unfinished_claim, "claimed by %s at %s and never finished; see veldconf-ledger release",
                         a.station.c_str(), a.since.c_str());
            return false;
        case claim_outcome::name_taken:
            e = end_with(result::failed, result_code::name_taken, "endpoint name %.*s already given to %s", static_cast<int>(r.endpoint_len),
                         r.endpoint, a.other.c_str());
            return false;
    }
    return false;
}

// Whether the answer's claim is of a run on this machine that no longer
// runs (killed, crashed): not to be waited for.
bool held_by_the_dead(const plant_ledger &p, const claim_answer &a) {
    const bool held = a.outcome == claim_outcome::busy || a.outcome == claim_outcome::unfinished;
    return held && !p.run.machine.empty() && a.holder.machine == p.run.machine && !a.holder.process.empty() &&
           !process_alive(a.holder.process);
}

bool claim_once(plant_ledger &p, const claim_request &q, claim_answer &answer, long long &sent_ms, bool &lost,
                reason &why) {
    return ask(p, [&q, &answer](const ledger &l, reason &w) { return l.claim(l.context, q, answer, w); },
               ledger_call_ms, sent_ms, lost, why);
}

// A claim of a dead run of this station on this machine, given back and
// claimed anew; another station's is that station's to see to (settled:
// the port then ends with e). false with why when the ledger was lost or
// refused.
bool claim_from_the_dead(plant_ledger &p, const claim_request &q, claim_answer &answer, long long &sent_ms,
                         bool &settled, ending &e, bool &lost, reason &why) {
    if (answer.station != q.station) {
        settled = true;
        e = end_with(result::failed, result_code::unfinished_claim, "claimed by run %s of %s, which is no longer running", answer.holder.run.c_str(),
                     answer.station.c_str());
        return true;
    }
    bool given = false;
    const std::string machine = p.run.machine, dead = answer.holder.run;
    long long ignored = 0;
    return ask(p, [&](const ledger &l, reason &w) { return l.give_back(l.context, q, machine, dead, given, w); },
               ledger_call_ms, ignored, lost, why) &&
           claim_once(p, q, answer, sent_ms, lost, why);
}

}  // namespace

bool ledger_gives_up() { return catching_up_at_end ? port_interrupted_again() : port_interrupted(); }

bool claim_in_ledger(plant_ledger &p, const run_facts &run, const client_config &config, bool port_fixed,
                     port_record &r, ending &e) {
    claim_request q{p.lot,    r.id.imei, r.id.imsi, run.station, run.run, r.device, "", std::string(config.uri, config.uri_len),
                    std::string(r.endpoint, r.endpoint_len), port_fixed};
    write_command(config, string_sink(q.command).put, &q.command);
    claim_answer answer{};
    reason why;
    long long sent = 0;
    bool lost = false;
    bool reached = claim_once(p, q, answer, sent, lost, why);
    if (reached && held_by_the_dead(p, answer)) {
        bool settled = false;
        reached = claim_from_the_dead(p, q, answer, sent, settled, e, lost, why);
        if (reached && settled) return false;
    }
    if (!reached) {
        e = ledger_failed(lost, "claim", why);
        return false;
    }
    if (answer.outcome == claim_outcome::claimed) {
        std::lock_guard<std::mutex> hold(p.lock);
        p.lease_seconds = answer.lease_seconds;
        p.held[module_key(r.id.imei, r.id.imsi)] = {sent, false};
        p.wake.notify_all();  // a shorter lease brings the next heartbeat closer
    }
    return take_answer(answer, r, e);
}

bool read_lot_manifest(plant_ledger &p, std::vector<manifest_entry> &entries, ending &e) {
    const std::string lot = p.lot;
    long long sent = 0;
    bool lost = false;
    reason why;
    if (ask(p, [&](const ledger &l, reason &w) { return l.read_manifest(l.context, lot, entries, w); },
            ledger_call_ms, sent, lost, why)) {
        return true;
    }
    e = ledger_failed(lost, "look-up of the module in the lot's manifest", why);
    return false;
}

bool claim_holds(plant_ledger &p, const std::string &module, reason &why) {
    std::lock_guard<std::mutex> hold(p.lock);
    const auto h = p.held.find(module);
    if (h == p.held.end()) return fail(why, "the claim on the ledger was lost: the run holds none");
    if (h->second.lost) {
        return fail(why, "the claim on the ledger was lost: the ledger's last renewal did not name it (given back?)");
    }
    const long long age = steady_clock_ms() - h->second.confirmed_ms;
    return age < p.lease_seconds * 1000 ||
           fail(why, "the claim on the ledger was lost: not renewed for %.1f s, and a lease is %ld s",
                static_cast<double>(age) / 1000.0, p.lease_seconds);
}

bool commit_result(plant_ledger &p, const std::string &object, bool claimed, bool &refused, reason &why) {
    report_object o;
    result_row row;
    refused = false;
    if (!parse_report_line(object.substr(0, object.size() - 1), o) || !row_of(o, p.lot, row, why)) {
        return fail(why, "the ledger cannot take its object: %s", why.text);
    }
    long long sent = 0;
    bool lost = false;
    receipt taken;
    bool held_back = false;
    const bool added = ask(
        p,
        [&](const ledger &l, reason &w) {
            if (l.add_result(l.context, row, taken, w)) return true;
            refused = l.reachable(l.context);
            if (refused) finish_refused(l, row, w);
            // Behind before the ledger's going away is said, so that its
            // coming back counts it.
            std::lock_guard<std::mutex> hold(p.lock);
            if (!refused) p.behind.push_back({row, claimed});
            held_back = !refused;
            return false;
        },
        ledger_call_ms, sent, lost, why);
    if (added) take_receipt(p, taken);
    std::lock_guard<std::mutex> hold(p.lock);
    if (claimed && (added || refused)) p.held.erase(module_key(row.imei, row.imsi));
    if (!added && !refused && !held_back) p.behind.push_back({row, claimed});
    return added;
}

void take_receipt(plant_ledger &p, const receipt &r) {
    if (r.link == 0) return;  // a result the ledger held from before it kept chains
    if (p.keep_receipt != nullptr) p.keep_receipt(p.receipt_context, r);
    else p.early.push_back(r);
}

void count_behind(plant_ledger &p, std::size_t &all, std::size_t &claimed) {
    std::lock_guard<std::mutex> hold(p.lock);
    all = p.behind.size();
    claimed = 0;
    for (const plant_ledger::behind_result &b : p.behind) claimed += b.claimed;
}

void start_ledger(plant_ledger &p, const run_facts &run) {
    p.run = {run.run, run.station, p.lot, machine_id(), process_identity(this_process_id())};
    try {
        p.thread = std::thread(serve, std::ref(p));
    } catch (const std::system_error &) {
        // every claim then fails, saying so
    }
}

void stop_ledger(plant_ledger &p) {
    if (!p.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.stopping = true;
    }
    p.wake.notify_all();
    p.thread.join();
}

}  // namespace veld
