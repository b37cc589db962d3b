# The two delegates behind the control channel: the Recorder (record mode)
# and the Player (replay mode).
target_sources(kestrova_bridge PRIVATE
  recorder.cc recorder_stream.cc recorder_proxy.cc recorder_relay.cc
  player.cc player_stream.cc)
target_link_libraries(kestrova_bridge PUBLIC
  kestrova_storage kestrova_schema_upstream kestrova_http kestrova_tls kestrova_codec kestrova_kernel kestrova_version
  kestrova_bridge_script kestrova_js)

foreach(t recorder_test player_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cc)
    kestrova_test(bridge_${t} ${t}.cc LIBS kestrova_bridge kestrova_testing)
  endif()
endforeach()
# The Recorder's tests also meet Node's TLS server (post-quantum groups only).
if(TARGET bridge_recorder_test)
  target_link_libraries(bridge_recorder_test PRIVATE kestrova_tls_testpeer)
endif()
