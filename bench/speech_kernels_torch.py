#!/usr/bin/python3
"""The PyTorch counterparts of speech_kernel_bench: the same operations at the Parakeet encoder's
real shapes, as our PyTorch reference runs them, on one thread. One line per kernel and shape:
  kernel NAME frames T isa torch ms MEDIAN

  /usr/bin/python3 bench/speech_kernels_torch.py [--frames 63,375] [--runs N]
"""
import argparse
import time

import torch
import torch.nn.functional as F

WIDTH, HEADS, FEED_FORWARD, KERNEL, BANDS, CHANNELS = 1024, 8, 4096, 9, 128, 256


def median_ms(runs, work):
    work()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000)
    return sorted(times)[len(times) // 2]


def report(name, frames, ms):
    print(f"kernel {name} frames {frames} isa torch ms {ms:.4f}", flush=True)


def benchmark(t, runs):
    r = lambda *shape: torch.rand(*shape) * 4 - 2  # noqa: E731
    gamma, beta = r(WIDTH), r(WIDTH)
    x = r(t, WIDTH)
    report("layer_norm", t, median_ms(runs, lambda: F.layer_norm(x, (WIDTH,), gamma, beta, 1e-5)))
    # The reference adds the shifted position scores to the content scores, then the softmax.
    scores, shifted = r(1, HEADS, t, t), r(1, HEADS, t, t)
    report("softmax_add", t, median_ms(runs, lambda: torch.softmax(scores + shifted, dim=-1)))
    gates = r(t, 2 * WIDTH)
    report("glu", t, median_ms(runs, lambda: F.glu(gates, dim=-1)))
    # The convolution module's depthwise convolution over time ([1, d, T]) and its SiLU.
    xt, taps, bias = r(1, WIDTH, t), r(WIDTH, 1, KERNEL), r(WIDTH)
    report("depthwise_silu", t, median_ms(runs, lambda: F.silu(F.conv1d(xt, taps, bias, padding=KERNEL // 2,
                                                                        groups=WIDTH))))
    wide = r(t, FEED_FORWARD)
    report("silu", t, median_ms(runs, lambda: F.silu(wide)))
    report("round_bf16", t, median_ms(runs, lambda: wide.to(torch.bfloat16)))
    image = r(1, 1, 8 * t, BANDS)
    first_w, depth_w, conv_b = r(CHANNELS, 1, 3, 3), r(CHANNELS, 1, 3, 3), r(CHANNELS)

    def first_and_depthwise():
        a = F.relu(F.conv2d(image, first_w, conv_b, stride=2, padding=1))
        return F.conv2d(a, depth_w, conv_b, stride=2, padding=1, groups=CHANNELS)

    report("conv_first_and_depthwise", t, median_ms(runs, first_and_depthwise))
    second = first_and_depthwise()
    report("conv_depthwise_second", t,
           median_ms(runs, lambda: F.conv2d(second, depth_w, conv_b, stride=2, padding=1, groups=CHANNELS)))
    # Every head's content and position scores and its context, as the reference's matmuls run
    # them in bf16.
    head = WIDTH // HEADS
    b = lambda *shape: r(*shape).to(torch.bfloat16)  # noqa: E731
    q, k, v, p = b(HEADS, t, head), b(HEADS, t, head), b(HEADS, t, head), b(HEADS, 2 * t - 1, head)
    probs = b(HEADS, t, t)

    def head_products():
        torch.matmul(q, k.transpose(-1, -2))
        torch.matmul(q, p.transpose(-1, -2))
        return torch.matmul(probs, v)

    report("head_products_bf16", t, median_ms(runs, head_products))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", default="63,375")
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()
    torch.set_num_threads(1)
    print(f"torch {torch.__version__} threads {torch.get_num_threads()}")
    with torch.inference_mode():
        for t in [int(f) for f in args.frames.split(",")]:
            benchmark(t, args.runs)


if __name__ == "__main__":
    main()
