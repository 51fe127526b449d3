#pragma once

// One operand of activationProduct(): element (i, j) at data + i · rowStride + j · columnStride,
// in elements of the product's type (float, or bf16 as 16-bit patterns).
struct ProductOperand {
    const void* data;
    long rowStride, columnStride;
};

// c[m][n] = a[m][k] · b[k][n] for two activations (an attention head's scores and context) on
// oneDNN, at the processor's full width: in fp32, or in bf16 from operands already rounded. The
// operands are read in place through their strides, so a head's columns or a transposed view need
// no copy. Each shape's kernel is made once and kept. May be called from several threads at once;
// inside a parallel region it runs on the calling thread.
void activationProduct(int m, int n, int k, ProductOperand a, ProductOperand b, bool bf16, float* c,
                       long ldc);
