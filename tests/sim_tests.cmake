# The controller simulator's tests (tapline-sim). Included from tests/CMakeLists.txt.
find_program(MBPOLL_PROGRAM mbpoll)

function(add_sim_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE tapsim test_support GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(
    ${name} PRIVATE TAPLINE_SIM_BIN="$<TARGET_FILE:tapline-sim>" TAPLINE_BIN="$<TARGET_FILE:tapline>"
                    MBPOLL_PROGRAM="${MBPOLL_PROGRAM}" TAPLINE_VERSION="${PROJECT_VERSION}")
  add_dependencies(${name} tapline-sim tapline)
  set(properties TIMEOUT 60 LABELS sim)
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties})
endfunction()

add_sim_test(sim_frames_test)
add_sim_test(sim_faults_test)
add_sim_test(sim_pacing_test SERIAL LIBS PkgConfig::MODBUS)
add_sim_test(sim_mbpoll_test)
add_sim_test(sim_cli_test)
