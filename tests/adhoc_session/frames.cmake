quorvel_add_test(frame_pipeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline_test.cpp LIBS quorvel_frames)
