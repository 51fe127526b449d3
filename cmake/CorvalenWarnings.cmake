# Warnings as errors through one INTERFACE target that our own targets link PRIVATE, so nothing
# leaks into third-party code; the sanitizer switch rides on the same target.
add_library(corvalen_flags INTERFACE)
target_compile_options(corvalen_flags INTERFACE
    -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
target_compile_definitions(corvalen_flags INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_KEYWORDS)

if(CORVALEN_SANITIZE)
    # Applied to every target (ours and the tests' own objects) so the runtime sees the whole program.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
