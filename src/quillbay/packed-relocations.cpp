// Linked into the program only when its relative relocations are packed (DT_RELR). The C library
// loads such a program only if it asks for the C library's GLIBC_ABI_DT_RELR version, and lld
// before 15 does not add that by itself: the version's own symbol, named here and never used,
// makes the linker record the need. No code refers to it, so nothing is looked up or relocated.
asm(".globl GLIBC_ABI_DT_RELR");
