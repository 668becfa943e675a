// The ledger's tables on PostgreSQL, as steps from one version of the
// schema to the next: version N is made by steps 1 to N, in order, each
// once. A newer program adds a step; it never changes one. Each step is a
// file of SQL, sql/NNN-what.sql, which the build embeds in the programs.
#pragma once

#include <string>

namespace veld {

// The version this program writes and reads.
constexpr int schema_version = 8;

// The SQL that takes the schema from version n - 1 to n (1 <= n <=
// schema_version; else empty), each @S@ in it to be replaced by the
// ledger's schema, quoted as an identifier.
std::string schema_step(int n);

}  // namespace veld
