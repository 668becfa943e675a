/*
 * Maps each claim_outcome to the name the ledger's claim_module answers with, and maps a name back
 * to its outcome. Both lookups walk the same table, so each name and its outcome are kept in one
 * place.
 */
#include "ledger.hpp"

namespace veld {

namespace {

const struct {
    claim_outcome outcome;
    const char *name;
} outcomes[] = {
    {claim_outcome::claimed, "claimed"},
    {claim_outcome::configured, "configured"},
    {claim_outcome::other_command, "other command"},
    {claim_outcome::busy, "busy"},
    {claim_outcome::unfinished, "unfinished"},
    {claim_outcome::name_taken, "name taken"},
};

}  // namespace

const char *outcome_name(claim_outcome outcome) {
    for (const auto &o : outcomes) {
        if (o.outcome == outcome) return o.name;
    }
    // An outcome missing from the table gets the empty name.
    return "";
}

bool outcome_named(const std::string &name, claim_outcome &outcome) {
    for (const auto &o : outcomes) {
        if (name == o.name) {
            outcome = o.outcome;
            return true;
        }
    }
    return false;
}

}  // namespace veld
