# The schema's steps, each a file of SQL under sql/ (NNN-what.sql, one a
# version, in order), embedded in schema_steps.cpp as the programs' text of
# them. Written again where the files change; left alone where its text is
# the same, so that nothing is built again for nothing.
function(veldconf_schema_steps out)
  file(GLOB steps CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sql/[0-9][0-9][0-9]-*.sql)
  list(SORT steps)
  set(text "// Made by the build from src/ledger/sql/*.sql: edit those.\n#include \"schema.hpp\"\n\n")
  string(APPEND text "namespace veld {\n\nnamespace {\n\nconst char *const steps[] = {\n")
  foreach(step IN LISTS steps)
    file(READ ${step} sql)
    string(FIND "${sql}" ")sql\"" closing)
    if(NOT closing EQUAL -1)
      message(FATAL_ERROR "${step} holds the text that ends its embedding: )sql\"")
    endif()
    string(APPEND text "    R\"sql(${sql})sql\",\n")
  endforeach()
  string(APPEND text "};\n\n}  // namespace\n\nstatic_assert(sizeof steps / sizeof steps[0] == schema_version, ")
  string(APPEND text "\"one file of sql/ for each version\");\n\n")
  string(APPEND text "std::string schema_step(int n) { return n >= 1 && n <= schema_version ? steps[n - 1] : \"\"; }\n\n")
  string(APPEND text "}  // namespace veld\n")
  file(WRITE ${out}.new "${text}")
  configure_file(${out}.new ${out} COPYONLY)
endfunction()
