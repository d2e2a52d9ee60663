# What `cmake --install` puts where, the layout of the Debian package that
# scripts/package builds from it (DESTDIR set, prefix /usr). The programs,
# with the speech libraries the engine opens, live together in the
# application folder: the launcher starts the engine from beside itself and
# replaces that folder whole when it installs an update. The service's
# files take the places systemd and dpkg look in on Debian 12.
set(ORVEX_APPLICATION_DIR "/opt/orvexcore" CACHE PATH "Application folder of the engine and the launcher")
set(orvex_packaging "${PROJECT_SOURCE_DIR}/packaging")

install(TARGETS OrvexCoreEngine OrvexCoreLauncher RUNTIME DESTINATION "${ORVEX_APPLICATION_DIR}")
foreach(program OrvexCoreEngine OrvexCoreLauncher)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"${ORVEX_APPLICATION_DIR}/${program}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)")
endforeach()
# sherpa-onnx and its onnxruntime, when the setup script fetched them; the
# library finds onnxruntime beside itself ($ORIGIN).
set(orvex_sherpa "${PROJECT_BINARY_DIR}/speech/node_modules/sherpa-onnx-linux-x64")
install(FILES "${orvex_sherpa}/libsherpa-onnx-c-api.so" "${orvex_sherpa}/libonnxruntime.so"
  DESTINATION "${ORVEX_APPLICATION_DIR}/lib" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ OPTIONAL)

install(FILES "${orvex_packaging}/orvex-core.service" "${orvex_packaging}/orvex-core-update.service"
  DESTINATION "/lib/systemd/system")
install(FILES "${orvex_packaging}/orvex-core.sysusers" DESTINATION "lib/sysusers.d" RENAME orvex-core.conf)
install(FILES "${orvex_packaging}/orvex-core.tmpfiles" DESTINATION "lib/tmpfiles.d" RENAME orvex-core.conf)
install(FILES "${orvex_packaging}/orvexcore-launcher.desktop" DESTINATION "share/applications")
install(FILES "${orvex_packaging}/orvexcore.svg" DESTINATION "share/icons/hicolor/scalable/apps")
install(FILES "${orvex_packaging}/copyright" DESTINATION "share/doc/orvex-core")
install(FILES "${orvex_packaging}/50-orvex-core-update.rules" DESTINATION "share/doc/orvex-core/examples")
install(FILES "${orvex_packaging}/lintian-overrides" DESTINATION "share/lintian/overrides" RENAME orvex-core)
# The JSON API client, with the schema's descriptor set beside it (it looks
# there first), on the PATH as orvex.
install(PROGRAMS "${PROJECT_SOURCE_DIR}/scripts/orvex" DESTINATION "${ORVEX_APPLICATION_DIR}")
install(FILES "${ORVEX_API_DESCRIPTOR_SET}" DESTINATION "${ORVEX_APPLICATION_DIR}")
install(CODE "file(CREATE_LINK \"${ORVEX_APPLICATION_DIR}/orvex\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/orvex\" SYMBOLIC)")
# The user's guide and the documents it links, which the manual pages name.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "share/doc/orvex-core")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "share/doc/orvex-core/docs"
  FILES_MATCHING PATTERN "*.md" PATTERN "DEVELOPING.md" EXCLUDE)
