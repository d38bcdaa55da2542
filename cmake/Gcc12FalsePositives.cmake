# GCC 12 (Debian 12 ships 12.2) reports two warnings at -O2 that are false, in the files listed
# below; they are turned off there, for GCC 12 only. Both come from the optimiser's view of
# inlined library code, not from anything the files do:
#
# -Wrestrict: assigning a short literal to a string (`alias = "t"`) or prepending one to a
#   temporary string (`"'" + quoted(text)`, `"n" + std::to_string(n)`) inlines
#   basic_string::_M_replace, in which GCC 12 sees a memcpy of "9223372036854775810 or more
#   bytes" that "may overlap". The literal and the string's buffer are distinct objects and the
#   length is the literal's. GCC bug 105329, mended in 13.
# -Wmaybe-uninitialized: moving a std::variant into a vector (a view node, a Parquet value)
#   inlines the move of every alternative, and GCC 12 warns that members of alternatives the
#   variant doesn't hold (an optional's flag, a vector's pointers) "may be used uninitialized";
#   the variant's index picks the one alternative that is moved. GCC bug 80635 and its kin.
#
# Unity batches (the test build, at -Og, where neither warning arises) are left alone: a file
# with options of its own would leave its batch.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12
   OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 13 OR CMAKE_UNITY_BUILD)
  return()
endif()

set(nuv_gcc12_false_restrict
  crates/nuv-config/src/decode.cpp           # debug_quoted (src/escape.hpp)
  crates/nuv-config/src/error.cpp            # debug_quoted
  crates/nuv-config/src/toml_reader.cpp      # strip_excerpts, debug_quoted
  crates/nuv-lineage/src/exports/render.cpp  # GraphDocument::to_mermaid's short ids
  crates/nuv-cli/src/commands/completions/elvish.cpp      # elvish_quoted
  crates/nuv-cli/src/commands/completions/powershell.cpp  # powershell_quoted
  crates/nuv-cli/src/commands/erd/command.cpp             # generate_command's default depth
  crates/nuv-cli/src/commands/mcp/data/plan.cpp           # aliases
  crates/nuv-web/src/server/options.cpp                   # ServeOptions::with_base_path
  providers/nuv-provider-sqlparser/src/analyze/columns_call.cpp  # "`" + print_sql(call)
  providers/nuv-provider-sqlparser/src/sql/parser.cpp)    # Parser::parse_table_extras
set(nuv_gcc12_false_maybe_uninitialized
  crates/nuv-cli/src/commands/erd/report.cpp              # ErdReport::view's view nodes
  providers/nuv-provider-dbt/src/parquet/column.cpp)      # decode_plain's values

function(nuv_gcc12_turn_off warning)
  foreach(file IN LISTS ARGN)
    # The property belongs to the directory of the module that compiles the file.
    string(REGEX MATCH "^(crates|providers)/[^/]+" module "${file}")
    set_property(SOURCE "${CMAKE_SOURCE_DIR}/${file}" DIRECTORY "${CMAKE_SOURCE_DIR}/${module}"
                 APPEND PROPERTY COMPILE_OPTIONS "-Wno-${warning}")
  endforeach()
endfunction()

nuv_gcc12_turn_off(restrict ${nuv_gcc12_false_restrict})
nuv_gcc12_turn_off(maybe-uninitialized ${nuv_gcc12_false_maybe_uninitialized})
