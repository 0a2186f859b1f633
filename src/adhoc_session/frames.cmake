# FramePipeline: capture -> Lanczos downscale -> JPEG.
add_library(quorvel_frames STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline.cpp)
quorvel_export_headers(quorvel_frames adhoc_session)
target_link_libraries(quorvel_frames PUBLIC quorvel_image quorvel_thirdparty PRIVATE quorvel_warnings)
