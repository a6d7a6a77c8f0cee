"""Draws bench.json as one PNG: speed ratios, cost ratios and peak memory.

    python bench/bench_plot.py bench/out/bench.json   # redraw from saved results
"""
from __future__ import annotations

import json
import statistics
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

P50, P99, MEAN = "#1f77b4", "#aec7e8", "#98df8a"


def _bars(ax, labels, p50, p99, *, log: bool, reference: float, title: str, xlabel: str, mean=None) -> None:
    y = range(len(labels))
    series = [("p50", p50, P50, "black"), ("p99", p99, P99, "#555555")]
    if mean is not None:
        series.append(("mean", mean, MEAN, "#555555"))
    h = 0.8 / len(series)
    for k, (label, values, color, text_color) in enumerate(series):
        offset = (k - (len(series) - 1) / 2) * h
        ax.barh([i + offset for i in y], values, height=h, color=color, label=label)
        for i, v in enumerate(values):
            ax.text(v, i + offset, f" {v:.2f}x", va="center", fontsize=6.5, color=text_color)
    ax.set_yticks(list(y), labels, fontsize=7.5)
    ax.invert_yaxis()
    if log:
        ax.set_xscale("log")
        ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}x"))
    ax.axvline(reference, color="black", linewidth=0.8)
    ax.set_title(title, fontsize=9.5, loc="left")
    ax.set_xlabel(xlabel, fontsize=8)
    ax.tick_params(axis="x", labelsize=7.5)
    ax.legend(fontsize=7.5, loc="upper right")
    top = max(max(p50, default=1), max(p99, default=1), max(mean or [1]))
    ax.set_xlim(right=top * (1.8 if log else 1.25))


def draw(results: dict, path: Path) -> None:
    speed = [r for r in results["rows"] if r["kind"] == "speedup"]
    cost = [r for r in results["rows"] if r["kind"] == "cost"]
    rss = results.get("peak_rss", [])
    panels = [(speed, len([1 for r in speed for _ in r["ratios"]])), (cost, len(cost)), (rss, len(rss))]
    panels = [(rows, n) for rows, n in panels if n]
    fig, axes = plt.subplots(len(panels), 1, figsize=(11, 1.4 + 0.34 * sum(n + 3 for _, n in panels)),
                             gridspec_kw={"height_ratios": [n + 2 for _, n in panels]}, squeeze=False)
    axes = [a[0] for a in axes]
    meta = results["meta"]
    fig.suptitle(f"vessa_core {meta.get('vessa_core', '')} beside the alternatives: Python {meta.get('python')}, "
                 f"orjson {meta.get('orjson', '-')}, protobuf {meta.get('protobuf', '-')} "
                 f"({meta.get('protobuf_runtime', '')}), {meta.get('cpus')} shared cores"
                 f"{', quick run' if meta.get('quick') else ''}", fontsize=9.5)
    k = 0
    if speed:
        labels, p50, p99 = [], [], []
        files = [r["ratios"]["orjson+hashlib"] for r in speed if r["group"] == "normalize_and_hash"]
        for r in speed:
            for alt, q in r["ratios"].items():
                labels.append(f"{r['name']}\n{r['group']} vs {alt}")
                p50.append(q["p50"])
                p99.append(q["p99"])
            if r["group"] == "normalize_and_hash" and r is [x for x in speed if x["group"] == r["group"]][-1]:
                labels.append(f"median over {len(files)} files\nnormalize_and_hash vs orjson+hashlib")
                p50.append(statistics.median(q["p50"] for q in files))
                p99.append(statistics.median(q["p99"] for q in files))
        _bars(axes[k], labels, p50, p99, log=True, reference=1.0,
              title="Speed: the alternative's time / vessa_core's time (right of 1x: vessa_core is faster)",
              xlabel="ratio (log scale)")
        k += 1
    if cost:
        labels = [f"{r['name']}\n{r['group']}: {r['subject']} / {alt}" for r in cost for alt in r["ratios"]]
        p50 = [q["p50"] for r in cost for q in r["ratios"].values()]
        p99 = [q["p99"] for r in cost for q in r["ratios"].values()]
        mean = [q["mean"] for r in cost for q in r["ratios"].values()]
        _bars(axes[k], labels, p50, p99, mean=mean, log=False, reference=1.0,
              title="Cost of one form against another (1x: none; for kept results the mean counts)",
              xlabel="ratio of times")
        k += 1
    if rss:
        ax = axes[k]
        names = [m["function"] for m in rss]
        above = [m["above_input_bytes"] / 1e6 for m in rss]
        ax.barh(range(len(names)), above, color="#ff7f0e", height=0.5)
        for i, m in enumerate(rss):
            ax.text(above[i], i, f" {above[i]:.0f} MB ({m['multiple_of_input']:.2f}x the input)", va="center",
                    fontsize=7.5)
        ax.set_yticks(range(len(names)), names, fontsize=7.5)
        ax.invert_yaxis()
        ax.set_xlim(right=max(above) * 1.5)
        ax.set_title(f"Peak RSS above the floor (input loaded), {rss[0]['input_bytes'] / 1e6:.0f} MB records file",
                     fontsize=9.5, loc="left")
        ax.set_xlabel("MB", fontsize=8)
        ax.tick_params(axis="x", labelsize=7.5)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    source = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "out" / "bench.json")
    draw(json.loads(source.read_text()), source.with_suffix(".png"))
    print(f"wrote {source.with_suffix('.png')}")
