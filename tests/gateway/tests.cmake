# Whole-process tests of the gateway (process_test.py): the real tarvex of
# this build against the loopback peers, in a private mount namespace where
# a private copy of the configuration is /etc/tarvex. One CTest entry per
# class, so that they run side by side; status 77 is a skip (no private
# mount namespace allowed here), with the reason on standard output.
set(GATEWAY_PROCESS_CLASSES SendRoad StatusRoad FaxFaults GatewayFaults ReportFaults ReportFlow Starting Ending
    Pace Secrets Documented FaxHang JobOnce)
foreach(cls IN LISTS GATEWAY_PROCESS_CLASSES)
  add_test(NAME gateway_process_${cls}
           COMMAND python3 -B ${CMAKE_CURRENT_LIST_DIR}/process_test.py ${cls})
  set_tests_properties(gateway_process_${cls} PROPERTIES
    TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "TARVEX_BIN=$<TARGET_FILE:tarvex>")
endforeach()
