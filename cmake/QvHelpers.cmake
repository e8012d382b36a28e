# qv_library(<name> SOURCES ... [DEPS ...] [QT])
#   One static library per folder. DEPS are the lower layers it uses.
function(qv_library name)
  cmake_parse_arguments(A "QT" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  qv_library_unity(${name})
  if(NOT A_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
  endif()
endfunction()

# qv_library_unity(<target>)
#   A cold build (the test script on a clean clone) compiles the library's
#   sources in batches of QV_LIBRARY_UNITY_BATCH: each batch reads the layer
#   and standard headers once and emits their inline code once, about two
#   thirds of a library source's compile time without optimisation. Off by
#   default, so that an edit recompiles its own source only; an optimised
#   build (the fuzz targets') gains nothing, its time being the optimiser's. A
#   source that cannot share a unit with its neighbours carries
#   SKIP_UNITY_BUILD_INCLUSION in its folder.
function(qv_library_unity name)
  if(QV_LIBRARY_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_LIBRARY_UNITY_BATCH})
  endif()
endfunction()

# qv_test(<name> LABELS ... SOURCES ... [LIBS ...] [GUI] [TIMEOUT s] [SHARDS n] [COST s])
#   A GoogleTest executable run as one CTest test carrying LABELS, so that
#   `ctest -L <label>` selects one capability.
#   GUI tests run on the offscreen platform.
#   SHARDS n runs the one executable as n CTest tests <name>_shard1 to
#   <name>_shardn, each with every n-th of its cases (GoogleTest's own
#   sharding), so that a long executable keeps several cores busy; together
#   they run every case once. They are started before the others.
#   COST s is about the seconds the test takes on two loaded cores: a fresh
#   build folder has no timings of its own, and CTest starts the costliest
#   tests first, so that a long one does not run alone at the end.
function(qv_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT;SHARDS;COST" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  # The test sources of one program compile in batches: each batch reads
  # GoogleTest, Qt and the layer headers once and emits their inline code
  # once, which is most of a test source's compile time. Sources from outside
  # tests/ keep their own unit, as in their library.
  if(QV_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
    # A source read into a batch is an included file to the compiler, which
    # then warns of every test class built on a fixture of the source's own
    # unnamed namespace; each batch is still one unit, so nothing leaks.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    foreach(source IN LISTS A_SOURCES)
      get_filename_component(path ${source} ABSOLUTE)
      if(NOT path MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  if(NOT A_GUI)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "QT_QPA_PLATFORM=offscreen"
          "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
          "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
      LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
    if(A_COST)
      set_tests_properties(${name} PROPERTIES COST ${A_COST})
    endif()
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(test ${name}_shard${number})
    add_test(NAME ${test} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES
      LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST 1000
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# qv_bench(<name> SOURCES ... LIBS ...)
function(qv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
endfunction()

# Adds the subfolders of <base> named in QV_LAYERS that have a CMakeLists.txt,
# lowest layer first; the Qt ones only when the GUI is built.
function(qv_add_layers base)
  foreach(dir IN LISTS QV_LAYERS)
    if(EXISTS ${base}/${dir}/CMakeLists.txt)
      if(dir MATCHES "gui$|^app$" AND NOT QV_BUILD_GUI)
        continue()
      endif()
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
