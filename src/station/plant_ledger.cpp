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

// Results in one call; where the ledger refuses the call, each alone,
// so that only the one at fault is refused (its claim ended all the
// same). Each row's receipt goes to its place in taken; a refusal's
// words to its place in refused (empty for none). false, with why, when
// the ledger cannot be reached. On the ledger's thread.
bool add_each(const ledger &l, const std::vector<result_row> &rows, std::vector<receipt> &taken,
              std::vector<reason> &refused, reason &why) {
    refused.assign(rows.size(), reason{});
    if (l.add_rows(l.context, rows, taken, why)) return true;
    if (!l.reachable(l.context)) return false;
    taken.assign(rows.size(), receipt{});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<receipt> one;
        if (l.add_rows(l.context, {rows[i]}, one, why)) {
            taken[i] = one[0];
        } else if (l.reachable(l.context)) {
            refused[i] = why;
            finish_refused(l, rows[i], why);
        } else {
            return false;
        }
    }
    return true;
}

bool was_refused(const reason &r) { return r.text[0] != '\0'; }

// The most results held back that go in one call.
constexpr std::size_t behind_per_call = 64;

// While results wait for their links, they are asked for this often.
constexpr long unlinked_retry_ms = 1000;

// A result the ledger took: its receipt kept, or, where another session
// held its lot's chain, the row kept to ask for its link again.
void take_answer(plant_ledger &p, const result_row &row, const receipt &r) {
    if (r.link > 0) return take_receipt(p, r);
    std::lock_guard<std::mutex> hold(p.lock);
    p.unlinked.push_back(row);
}

// The links of the results that wait for them, asked for a call at a
// time (the ledger answers a result it holds with its receipt, linking
// what it can first) until one comes without: their lot's chain is still
// held. On the ledger's thread.
bool ask_links(plant_ledger &p, reason &why) {
    for (;;) {
        std::vector<result_row> rows;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            for (std::size_t i = 0; i < p.unlinked.size() && i < behind_per_call; ++i) rows.push_back(p.unlinked[i]);
        }
        std::vector<receipt> taken;
        if (rows.empty()) return true;
        if (!p.ops.add_rows(p.ops.context, rows, taken, why)) return false;
        std::vector<result_row> still;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (taken[i].link > 0) take_receipt(p, taken[i]);
            else still.push_back(rows[i]);
        }
        std::lock_guard<std::mutex> hold(p.lock);
        p.unlinked.erase(p.unlinked.begin(), p.unlinked.begin() + static_cast<long>(rows.size()));
        p.unlinked.insert(p.unlinked.begin(), still.begin(), still.end());
        if (!still.empty()) return true;
    }
}

// The results held back, oldest first, a call at a time, until the
// ledger cannot be reached; one the ledger refuses is passed over. On the
// ledger's thread.
bool catch_up(plant_ledger &p, reason &why) {
    for (;;) {
        std::vector<result_row> rows;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            for (std::size_t i = 0; i < p.behind.size() && i < behind_per_call; ++i) rows.push_back(p.behind[i].row);
        }
        if (rows.empty()) return true;
        std::vector<receipt> taken;
        std::vector<reason> refused;
        if (!add_each(p.ops, rows, taken, refused, why)) return false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!was_refused(refused[i])) take_answer(p, rows[i], taken[i]);
        }
        std::lock_guard<std::mutex> hold(p.lock);
        for (const reason &r : refused) p.caught_up += !was_refused(r);
        p.behind.erase(p.behind.begin(), p.behind.begin() + static_cast<long>(rows.size()));
    }
}

// Requests served together have the latest of their deadlines: none
// fails before its own.
void set_latest_deadline(plant_ledger &p, const std::vector<std::shared_ptr<ledger_request>> &qs) {
    long long deadline = 0;
    for (const auto &q : qs) deadline = q->deadline_ms > deadline ? q->deadline_ms : deadline;
    p.ops.set_deadline(p.ops.context, deadline);
}

// Results handed over together: in one call, after the results behind;
// those the ledger cannot take now are held back, in order, before its
// going away is said, so that its coming back counts them. On the
// ledger's thread.
bool serve_results(plant_ledger &p, const std::vector<std::shared_ptr<ledger_request>> &qs, reason &why) {
    std::vector<result_row> rows;
    for (const auto &q : qs) rows.push_back(*q->row);
    set_latest_deadline(p, qs);
    std::vector<receipt> taken;
    std::vector<reason> refused;
    if (catch_up(p, why) && add_each(p.ops, rows, taken, refused, why)) {
        for (std::size_t i = 0; i < qs.size(); ++i) {
            qs[i]->refused = was_refused(refused[i]);
            qs[i]->ok = !qs[i]->refused;
            qs[i]->why = refused[i];
            qs[i]->receipt_taken = taken[i];
        }
        return true;
    }
    std::lock_guard<std::mutex> hold(p.lock);
    for (const auto &q : qs) {
        p.behind.push_back({*q->row, q->claimed});
        q->held_back = true;
        q->why = why;
    }
    return false;
}

// A request run: the results behind first, then its call, within its
// deadline. On the ledger's thread.
bool serve_request(plant_ledger &p, ledger_request &q) {
    p.ops.set_deadline(p.ops.context, q.deadline_ms);
    return catch_up(p, q.why) && q.call(p.ops, q.why);
}

// Claims handed over together: in one call, after the results behind;
// where the ledger refuses the call, each alone, so that only the one at
// fault is refused (its refusal in its why). On the ledger's thread.
bool serve_claims(plant_ledger &p, const std::vector<std::shared_ptr<ledger_request>> &qs, reason &why) {
    std::vector<claim_request> requests;
    for (const auto &q : qs) requests.push_back(*q->claim);
    set_latest_deadline(p, qs);
    std::vector<claim_answer> answers;
    if (!catch_up(p, why)) return false;
    if (p.ops.claim(p.ops.context, requests, answers, why)) {
        for (std::size_t i = 0; i < qs.size(); ++i) qs[i]->answer = answers[i];
        return true;
    }
    if (!p.ops.reachable(p.ops.context)) return false;
    for (const auto &q : qs) {
        if (p.ops.claim(p.ops.context, {*q->claim}, answers, q->why)) {
            q->answer = answers[0];
        } else if (p.ops.reachable(p.ops.context)) {
            q->refused = true;
        } else {
            why = q->why;
            return false;
        }
    }
    return true;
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
    if (p.behind.empty() && p.unlinked.empty()) return;
    const std::size_t before = p.behind.size();
    p.ops.set_deadline(p.ops.context, steady_clock_ms() + last_catch_up_ms);
    hold.unlock();
    reason why;
    catching_up_at_end = true;
    const bool reachable = (catch_up(p, why) && ask_links(p, why)) || p.ops.reachable(p.ops.context);
    catching_up_at_end = false;
    hold.lock();
    p.at_end = before - p.behind.size();
    if (reachable) p.away = false;  // the summary says what went in
    else note_reach(p, reachable, why);
}

// While results are behind or wait for their links, one try to put them
// in and ask for the links, within the time to the next; the ledger's
// coming back is said as for any call. Called with p.lock held, which it
// lets go.
void try_behind(plant_ledger &p, std::unique_lock<std::mutex> &hold) {
    p.ops.set_deadline(p.ops.context, steady_clock_ms() + (p.behind.empty() ? unlinked_retry_ms : behind_retry_ms));
    hold.unlock();
    reason why;
    const bool reachable = (catch_up(p, why) && ask_links(p, why)) || p.ops.reachable(p.ops.context);
    hold.lock();
    note_reach(p, reachable, why);
}

// The requests the thread serves next: the first queued, and where it is
// a claim or a result, every one of its kind queued with it. Called with
// p.lock held.
std::vector<std::shared_ptr<ledger_request>> take_requests(plant_ledger &p, long long now) {
    std::vector<std::shared_ptr<ledger_request>> qs{p.queue.front()};
    p.queue.pop_front();
    const auto kind = [](const ledger_request &q) { return q.row != nullptr ? 1 : q.claim != nullptr ? 2 : 0; };
    for (auto at = p.queue.begin(); kind(*qs.front()) != 0 && at != p.queue.end();) {
        if (kind(**at) != kind(*qs.front())) {
            ++at;
            continue;
        }
        qs.push_back(*at);
        at = p.queue.erase(at);
    }
    for (const auto &q : qs) {
        q->taken = true;
        q->sent_ms = now;
    }
    return qs;
}

void serve(plant_ledger &p) {
    std::unique_lock<std::mutex> hold(p.lock);
    long long last_beat = -(1LL << 40);  // none yet: the run is seen from its start
    long long last_try = 0;
    for (;;) {
        const long long now = steady_clock_ms();
        const long long next_beat = last_beat + p.lease_seconds * 1000 / 3;  // the lease as last answered
        const long long next_try = !p.behind.empty()     ? last_try + behind_retry_ms
                                   : !p.unlinked.empty() ? last_try + unlinked_retry_ms
                                                         : next_beat;
        if (!p.queue.empty()) {
            const std::vector<std::shared_ptr<ledger_request>> qs = take_requests(p, now);
            const bool together = qs.front()->row != nullptr || qs.front()->claim != nullptr;
            hold.unlock();
            reason why;
            const bool ok = qs.front()->row != nullptr     ? serve_results(p, qs, why)
                            : qs.front()->claim != nullptr ? serve_claims(p, qs, why)
                                                           : serve_request(p, *qs.front());
            const bool reachable = ok || p.ops.reachable(p.ops.context);
            hold.lock();
            for (const auto &q : qs) {
                q->ok = together ? ok && !q->refused : ok;
                if (together && !ok) q->why = why;
                q->lost = !reachable;
                q->done = true;
            }
            note_reach(p, reachable, together ? why : qs.front()->why);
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

// Hands the request to the ledger's thread and waits for its answer: one
// not begun within wait_ms is given up (false, saying so); one begun ends
// by its deadline.
bool hand_over(plant_ledger &p, const std::shared_ptr<ledger_request> &q, long wait_ms, reason &why) {
    q->deadline_ms = steady_clock_ms() + wait_ms;
    q->lost = true;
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
    return true;
}

// Hands call to the ledger's thread and waits for its answer. sent_ms:
// when the call was sent; lost: it failed for want of a server.
bool ask(plant_ledger &p, std::function<bool(const ledger &, reason &)> call, long wait_ms, long long &sent_ms,
         bool &lost, reason &why) {
    const auto q = std::make_shared<ledger_request>();
    q->call = std::move(call);
    if (!hand_over(p, q, wait_ms, why)) {
        lost = true;
        return false;
    }
    sent_ms = q->sent_ms;
    lost = q->lost;
    return q->ok || fail(why, "%s", q->why.text);
}

// How a port ends whose call (what) the ledger did not answer: lost, it
// cannot be reached within the call's deadline (why said once on
// standard error, with libpq's words, as the ledger goes away); else it
// refused the call, in its words.
ending ledger_failed(const plant_ledger &p, bool lost, const char *what, const reason &why) {
    const char *words = std::strncmp(why.text, "the ledger: ", 12) == 0 ? why.text + 12 : why.text;
    if (!lost) return end_with(result::failed, result_code::ledger_refused, "the ledger refused the %s: %s", what, words);
    return end_with(result::failed, result_code::ledger_unreachable,
                    "the ledger cannot be reached: no server that takes writes answered within %g s (tried %s)",
                    static_cast<double>(ledger_call_ms) / 1000.0, p.servers.c_str());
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

bool claim_once(plant_ledger &p, const claim_request &request, claim_answer &answer, long long &sent_ms, bool &lost,
                reason &why) {
    const auto q = std::make_shared<ledger_request>();
    q->claim = &request;
    if (!hand_over(p, q, ledger_call_ms, why)) {
        lost = true;
        return false;
    }
    sent_ms = q->sent_ms;
    lost = q->lost;
    answer = q->answer;
    return q->ok || fail(why, "%s", q->why.text);
}

// A claim of a dead run of this station on this machine, given back and
// claimed anew; another station's is that station's to see to (settled:
// the port then ends with e). false with why when the ledger was lost or
// refused.
bool claim_from_the_dead(plant_ledger &p, const claim_request &q, claim_answer &answer, long long &sent_ms,
                         bool &settled, ending &e, bool &lost, reason &why) {
    if (answer.station != q.station) {
        settled = true;
        e = end_with(result::failed, result_code::unfinished_claim,
                     "claimed by run %s of %s, which is no longer running: start %s again on this machine, which "
                     "gives its claims back, or once its lease runs out at %s: veldconf-ledger release %s --run %s",
                     answer.holder.run.c_str(), answer.station.c_str(), answer.station.c_str(), answer.other.c_str(),
                     q.lot.c_str(), answer.holder.run.c_str());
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
        e = ledger_failed(p, lost, "claim", why);
        return false;
    }
    if (answer.outcome == claim_outcome::claimed) {
        std::lock_guard<std::mutex> hold(p.lock);
        p.lease_seconds = answer.lease_seconds;
        p.held[module_key(r.id.imei, r.id.imsi)] = {sent, false};
        p.wake.notify_all();  // a shorter lease brings the next heartbeat closer
    }
    if (answer.outcome == claim_outcome::claimed && !answer.other.empty() && p.say != nullptr) {
        p.say(p.say_context, "warning: " + r.device + ": module " + module_key(r.id.imei, r.id.imsi) +
                                 " was configured in lot " + answer.other + " of the ledger too");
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
    e = ledger_failed(p, lost, "look-up of the module in the lot's manifest", why);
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
    const auto q = std::make_shared<ledger_request>();
    q->row = &row;
    q->claimed = claimed;
    const bool answered = hand_over(p, q, ledger_call_ms, why);
    const bool added = answered && q->ok;
    refused = answered && q->refused;
    if (added) take_answer(p, row, q->receipt_taken);
    if (answered && !added) fail(why, "%s", q->why.text);
    std::lock_guard<std::mutex> hold(p.lock);
    if (claimed && (added || refused)) p.held.erase(module_key(row.imei, row.imsi));
    if (!added && !refused && !q->held_back) p.behind.push_back({row, claimed});
    return added;
}

void take_receipt(plant_ledger &p, const receipt &r) {
    if (r.link == 0) return;  // none yet: its lot's chain was held
    if (p.keep_receipt != nullptr) return p.keep_receipt(p.receipt_context, r);
    std::lock_guard<std::mutex> hold(p.lock);  // ports take receipts at once
    p.early.push_back(r);
}

void count_behind(plant_ledger &p, std::size_t &all, std::size_t &claimed) {
    std::lock_guard<std::mutex> hold(p.lock);
    all = p.behind.size();
    claimed = 0;
    for (const plant_ledger::behind_result &b : p.behind) claimed += b.claimed;
}

std::size_t count_unlinked(plant_ledger &p) {
    std::lock_guard<std::mutex> hold(p.lock);
    return p.unlinked.size();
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
