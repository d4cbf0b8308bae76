"""Plain-text tables of benchmark rows, as each benchmark and bench/run.py print them."""


def print_cells(header, table, right=()):
    """Prints rows of text cells under `header`, each column as wide as its widest cell; the
    columns numbered in `right` are aligned to the right."""
    widths = [max([len(h)] + [len(t[i]) for t in table]) for i, h in enumerate(header)]
    for cells in [header, *table]:
        print("  ".join(c.rjust(w) if i in right else c.ljust(w)
                        for i, (c, w) in enumerate(zip(cells, widths))).rstrip())


def print_rows(rows, ours, peer, first="case", digits=0):
    """Prints a benchmark's rows: the `first` field, the two figures under the labels `ours` and
    `peer` with `digits` decimals, the ratio and the notes ("-" for a missing figure)."""
    def figure(value, places):
        return "-" if value is None else f"{value:.{places}f}"

    print_cells([first, ours, peer, "ratio", "notes"],
                [[str(r[first]), figure(r["ours"], digits), figure(r.get("peer"), digits),
                  figure(r.get("ratio"), 3), r.get("notes") or ""] for r in rows],
                right=(1, 2, 3))


def verdict(value, sense, bound):
    """Whether `value` meets the target `sense` ("<=" or ">=") `bound`: "met", or by how much it
    falls short."""
    if sense == ">=" and value >= bound or sense == "<=" and value <= bound:
        return f"{sense} {bound:g}: met"
    short = bound / value if sense == ">=" else value / bound
    return f"{sense} {bound:g}: not met, {short:.3g}x short"
