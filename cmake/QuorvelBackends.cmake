# The backends of each operating system, chosen here and nowhere else. An arm builds the
# libraries behind the platform's interfaces for its system and names, for the layers above:
#   quorvel_backend_sources   this system's definitions of the platform layer's own functions
#                             (threads, the wake-up, reading a file), compiled into quorvel_platform
#   quorvel_capture_backends  the backend libraries the composition root assembles
#   quorvel_composition_root  the source in src/app/ that assembles them (capture_backends.hpp)
#   quorvel_desktop_shell     the library that defines shell::run, when the GUI is built
# A port adds its backend folders under src/platform/ (and src/shell/), one arm, and one
# composition-root file. Included by src/CMakeLists.txt once the portable layers exist.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(quorvel_backend_sources
      ${PROJECT_SOURCE_DIR}/src/platform/posix/thread_posix.cpp
      ${PROJECT_SOURCE_DIR}/src/platform/posix/regular_file_posix.cpp
      ${PROJECT_SOURCE_DIR}/src/platform/posix/wakeup_eventfd.cpp)

  # Client TLS with the system's trust store.
  quorvel_layer(quorvel_tls_openssl platform/openssl
    SOURCES tls_openssl.cpp
    LINKS quorvel_platform Boost::headers OpenSSL::SSL OpenSSL::Crypto)

  # Audio on the sound server (PulseAudio, or PipeWire's PulseAudio server).
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  quorvel_layer(quorvel_pulse platform/pulse
    SOURCES input_mix.cpp monitor_latency_hold.cpp own_streams.cpp pulse_audio_host.cpp pulse_foreign_audio.cpp
            pulse_input_config.cpp pulse_main_loop.cpp pulse_output_route.cpp pulse_queries.cpp
            pulse_record_stream.cpp pulse_system_audio.cpp fragment_pace.cpp recording_standby.cpp
    LINKS quorvel_platform quorvel_util PkgConfig::PULSE)

  # Speex's linear echo filter, for the echo canceller's gentle output.
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  quorvel_layer(quorvel_speex platform/speex
    SOURCES speex_echo_filter.cpp
    LINKS quorvel_platform quorvel_util
    PRIVATE_LINKS PkgConfig::SPEEXDSP)

  # The echo canceller of the WebRTC audio processing library.
  pkg_check_modules(WEBRTC_AUDIO REQUIRED IMPORTED_TARGET webrtc-audio-processing)
  quorvel_layer(quorvel_webrtc platform/webrtc
    SOURCES webrtc_echo_canceller.cpp
    LINKS quorvel_platform quorvel_util quorvel_speex
    PRIVATE_LINKS PkgConfig::WEBRTC_AUDIO)

  set(quorvel_capture_backends quorvel_pulse quorvel_tls_openssl quorvel_wav quorvel_webrtc)
  set(quorvel_composition_root linux_backends.cpp)

  if(QUORVEL_BUILD_GUI)
    # The desktop shell on GTK 3 and WebKitGTK.
    pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
    pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)  # checks the saved cookie file
    quorvel_layer(quorvel_shell_gtk shell/gtk
      SOURCES callback_guard.cpp dbus_menu.cpp glib_log.cpp gtk_menus.cpp gtk_shell_host.cpp main_loop.cpp
              script_reply.cpp status_notifier.cpp web_session.cpp web_view_policy.cpp window_shell.cpp
      LINKS quorvel_logging quorvel_platform quorvel_pixbuf quorvel_shell PkgConfig::WEBKITGTK PkgConfig::SQLITE3)
    set(quorvel_desktop_shell quorvel_shell_gtk)
  endif()
else()
  message(FATAL_ERROR "No backends for ${CMAKE_SYSTEM_NAME}: a port adds its arm to cmake/QuorvelBackends.cmake")
endif()
