# Fuzz targets of the parsers of outside input beyond the domain configuration: the
# option scanner, the lvs line, the profile file, the API-key forms, the backup header,
# the discovery over a directory of meta files and the --at moments. Included by
# fuzz/CMakeLists.txt.
if(TARGET ruk_common)
  ruk_add_fuzzer(fuzz_options fuzz_options.cpp ruk_common)
  ruk_add_fuzzer(fuzz_lvs_line fuzz_lvs_line.cpp ruk_common)
endif()

if(TARGET ruk_domsave_lib)
  ruk_add_fuzzer(fuzz_profile fuzz_profile.cpp ruk_domsave_lib ruk_common)
  ruk_add_fuzzer(fuzz_secret_form fuzz_secret_form.cpp ruk_domsave_lib)
endif()

if(TARGET ruk_domload_lib)
  ruk_add_fuzzer(fuzz_backup_header fuzz_backup_header.cpp ruk_domload_lib)
  ruk_add_fuzzer(fuzz_discovery fuzz_discovery.cpp ruk_domload_lib ruk_common)
  ruk_add_fuzzer(fuzz_moment fuzz_moment.cpp ruk_domload_lib)
endif()
