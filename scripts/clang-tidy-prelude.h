// Read by clang-tidy-16 before every source file (scripts/ci-stages.sh tidy passes it with
// -include). libstdc++ 12 offers <expected> only when __cpp_concepts says 202002, which
// clang says from version 19 on, although clang 16 already compiles the header. Set on
// the command line (-D), the redefinition is a warning that clang-tidy reports whatever
// -Wno- option comes with it; in this header it is quiet.
#undef __cpp_concepts
#define __cpp_concepts 202002L
