# Run while installing: writes the administrator action and the unit texts
# for the executable at ${CMAKE_INSTALL_PREFIX}/bin and installs them.
set(executable "${CMAKE_INSTALL_PREFIX}/${KAVRO_BINDIR}/kavro")
# One folder per installation: a package may be staged while another installation runs.
string(RANDOM LENGTH 12 run)
set(staged "${KAVRO_PACKAGING_BINARY}/for-prefix-${run}")

set(KAVRO_INSTALLED_EXECUTABLE "${executable}")
configure_file("${KAVRO_PACKAGING_SOURCE}/com.brenlow.kavro.service-job.policy.in"
               "${staged}/com.brenlow.kavro.service-job.policy" @ONLY)
execute_process(COMMAND "${KAVRO_UNIT_TEMPLATES}" "${executable}" "${staged}/systemd" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kavro_unit_templates failed: ${status}")
endif()

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KAVRO_DATADIR}/polkit-1/actions" TYPE FILE
     FILES "${staged}/com.brenlow.kavro.service-job.policy")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KAVRO_DATADIR}/kavro" TYPE DIRECTORY
     FILES "${staged}/systemd")
file(REMOVE_RECURSE "${staged}")
