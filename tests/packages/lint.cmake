# Makes the Debian packages of the build tree BUILD_DIR into OUT_DIR and runs lintian on them:
# fails when cpack fails or lintian reports an error. Warnings and notes are printed for
# reading. Run by ctest (tests/CMakeLists.txt) as: cmake -DBUILD_DIR=... -DOUT_DIR=... -P lint.cmake
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed; scripts/install-deps installs it")
endif()
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${OUT_DIR}
  RESULT_VARIABLE made OUTPUT_VARIABLE made_output ERROR_VARIABLE made_output)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${made_output}")
endif()
file(GLOB packages ${OUT_DIR}/zib_*.deb ${OUT_DIR}/tarvok-gateway_*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected the two packages, found: ${packages}")
endif()
execute_process(
  COMMAND ${LINTIAN} --fail-on error ${packages}
  RESULT_VARIABLE linted OUTPUT_VARIABLE report ERROR_VARIABLE report)
message("${report}")
if(NOT linted EQUAL 0)
  message(FATAL_ERROR "lintian reports an error")
endif()
