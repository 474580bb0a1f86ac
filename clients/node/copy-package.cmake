# Copies the package (sources, manifest, lockfile, tsconfigs, tests, examples, README) from
# SOURCE_DIR to DEST_DIR, so that npm ci, the build and the tests write into the build tree only.
# Folders are replaced whole: a file removed from the sources does not linger in the copy. The
# session-rule table the C++ rules library's suite runs too goes with the tests' fixtures.
foreach(dir src test examples)
  file(REMOVE_RECURSE "${DEST_DIR}/${dir}")
  file(COPY "${SOURCE_DIR}/${dir}" DESTINATION "${DEST_DIR}")
endforeach()
file(GLOB configs "${SOURCE_DIR}/tsconfig*.json")
file(COPY "${SOURCE_DIR}/package.json" "${SOURCE_DIR}/package-lock.json" "${SOURCE_DIR}/README.md" ${configs}
     DESTINATION "${DEST_DIR}")
file(COPY "${SOURCE_DIR}/../../tests/host_rules/session_rules.json" DESTINATION "${DEST_DIR}/test/fixtures")
