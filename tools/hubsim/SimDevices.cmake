# Simulated USB devices of the hub simulator, and their tests (no process, no bed).
set(HUBSIM_DEVICE_SOURCES SimDevice.cpp LoopbackDevice.cpp SimDeviceCommands.cpp)
target_sources(hubsim PRIVATE ${HUBSIM_DEVICE_SOURCES})

if(ZKCL_TESTS)
  # This directory is read before the top level enables testing.
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(hubsim_device_tests tests/SimDeviceTest.cpp ${HUBSIM_DEVICE_SOURCES}
    HubFrame.cpp HubPayloads.cpp HubSimulator.cpp)
  target_include_directories(hubsim_device_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(hubsim_device_tests PRIVATE PkgConfig::LZ4 Threads::Threads GTest::gtest_main)
  gtest_discover_tests(hubsim_device_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endif()
