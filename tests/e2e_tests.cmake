# End-to-end tests: the built tapline as a process, reading from the controller simulator
# (in-process, on its own thread) over a real pseudo-terminal, through the real libmodbus.
add_library(e2e_support STATIC e2e/session.cpp e2e/wire.cpp)
target_include_directories(e2e_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
target_link_libraries(e2e_support PUBLIC tapsim tapline_line test_support GTest::gtest)
target_compile_definitions(e2e_support PRIVATE TAPLINE_BIN="$<TARGET_FILE:tapline>")
add_dependencies(e2e_support tapline)

# One executable per group, each with a time limit that fits its slowest case.
foreach(group_and_timeout stream:150 faults:60 termination:60 link:60 sharing:150 status:60)
  string(REPLACE ":" ";" parts ${group_and_timeout})
  list(GET parts 0 group)
  list(GET parts 1 timeout)
  add_executable(e2e_${group}_test e2e_${group}_test.cpp)
  target_link_libraries(e2e_${group}_test PRIVATE e2e_support GTest::gtest_main)
  gtest_discover_tests(e2e_${group}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT ${timeout} LABELS e2e)
endforeach()
