/* A library that stands in for one of the CUDA libraries of the engines
 * tree (the CUDA runtime, cuBLAS, the CUDA back ends). It does nothing: it
 * exists so the tree is complete and so a stand-in engine can load it and
 * show up with it in its process's module list. STUB_NAME tells the copies
 * apart in a debugger. */

#ifndef STUB_NAME
#define STUB_NAME "cuda-stub"
#endif

const char* scribolant_cuda_stub_name(void);

const char* scribolant_cuda_stub_name(void) { return STUB_NAME; }
