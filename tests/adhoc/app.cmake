# The support window against the recording fake toolkit (no display needed).
quorvel_add_test(adhoc_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
                 LIBS quorvel_layout)
quorvel_add_test(adhoc_app_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/adhoc_app_test.cpp
                 LIBS quorvel_app quorvel_image quorvel_cmdline)
