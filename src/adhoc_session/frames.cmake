# FramePipeline: capture -> Lanczos downscale -> JPEG; the overlay (banner, placard) with
# its font rasteriser.
add_library(quorvel_frames STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_text.cpp)
quorvel_export_headers(quorvel_frames adhoc_session)
target_link_libraries(quorvel_frames PUBLIC quorvel_image quorvel_thirdparty
  PRIVATE quorvel_text quorvel_logger quorvel_warnings)
