murvelle_test(catalog_test
  SOURCES catalog_reader_test.cpp embedded_catalog_test.cpp catalog_entries_test.cpp
          builtin_models_test.cpp listing_order_test.cpp model_info_test.cpp
  DEPS murvelle_catalog nlohmann_json::nlohmann_json)
