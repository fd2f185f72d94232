# ESCGP_SANITIZE builds every target with ASan and UBSan; any report aborts the test.
if(ESCGP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# Fuzz builds instrument everything for coverage; the targets add the libFuzzer main themselves.
if(ESCGP_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer
                      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
  # Neither ninja nor ccache reads the ignorelist; its digest among the flags makes a changed
  # list rebuild what it applies to.
  set(ignorelist ${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ignorelist})
  file(MD5 ${ignorelist} ignorelist_digest)
  add_compile_definitions(ESCGP_COVERAGE_IGNORELIST=${ignorelist_digest})
endif()
# Sanitizer and fuzz builds keep the library's invariant checks (assert) whatever the build
# type: a broken invariant must stop the run rather than pass as a bad file.
if(ESCGP_SANITIZE OR ESCGP_FUZZ)
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    foreach(lang C CXX)
      string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " CMAKE_${lang}_FLAGS_${config}
             "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()
