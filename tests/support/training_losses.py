"""Reference values of the fine-tuning losses, computed with torch from their definitions.

Prints one JSON object: the inputs (random logits, labels and desirability at a fixed seed) and the
expected loss of each objective, for the C++ trainer's tests to compare with.

Conventions: labels are aligned with the token ids; position t (t >= 1) is scored when its label is not
-100, by the log-softmax of the logits at t - 1.
"""

import json
import math

import torch
import torch.nn.functional as F

IGNORE = -100


def scored(logits, labels):
    """Per-position log-probabilities of the scored tokens ([B, T-1], 0 elsewhere) and the mask."""
    logp = F.log_softmax(logits.float(), dim=-1)[:, :-1, :]
    target = labels[:, 1:]
    mask = target != IGNORE
    safe = torch.where(mask, target, torch.zeros_like(target))
    picked = logp.gather(-1, safe.unsqueeze(-1)).squeeze(-1)
    return picked * mask.float(), mask.float()


def seq_logp(logits, labels):
    return scored(logits, labels)[0].sum(-1)


def count(labels):
    return (labels[:, 1:] != IGNORE).float().sum(-1)


def sft(logits, labels):
    picked, mask = scored(logits, labels)
    n = mask.sum()
    if n <= 0:
        return torch.tensor(0.0)
    return -picked.sum() / n


def dpo(pc, cl, pr, rl, rc, rr, beta):
    h = (seq_logp(pc, cl) - seq_logp(rc, cl)) - (seq_logp(pr, rl) - seq_logp(rr, rl))
    return (-F.logsigmoid(beta * h)).mean()


def kto(policy, reference, labels, y, beta, ld, lu):
    r = seq_logp(policy, labels) - seq_logp(reference, labels)
    return (y * ld * -F.logsigmoid(beta * r) + (1 - y) * lu * -F.logsigmoid(-beta * r)).mean()


def avg(logits, labels):
    n = count(labels)
    return seq_logp(logits, labels) / torch.where(n > 0, n, torch.ones_like(n)), n


def log_odds(x):
    return x - torch.log(1 - torch.clamp(torch.exp(x), max=0.9999999))


def orpo(pc, cl, pr, rl, lam):
    ac, nc = avg(pc, cl)
    ar, nr = avg(pr, rl)
    m = ((nc > 0) & (nr > 0)).float()
    return sft(pc, cl) + lam * (-F.logsigmoid(log_odds(ac) - log_odds(ar)) * m).mean()


def simpo(pc, cl, pr, rl, beta, gamma):
    ac, nc = avg(pc, cl)
    ar, nr = avg(pr, rl)
    m = ((nc > 0) & (nr > 0)).float()
    return (-F.logsigmoid(beta * (ac - ar - gamma)) * m).mean()


def labels_for(b, t, v, gen):
    labels = torch.randint(0, v, (b, t), generator=gen)
    labels[:, :2] = IGNORE  # the prompt
    labels[0, -1] = IGNORE  # padding at the end of row 0
    return labels


def main():
    gen = torch.Generator().manual_seed(1234)
    b, t, v = 3, 6, 11
    pc = torch.randn(b, t, v, generator=gen) * 2
    pr = torch.randn(b, t + 1, v, generator=gen) * 2
    rc = torch.randn(b, t, v, generator=gen) * 2
    rr = torch.randn(b, t + 1, v, generator=gen) * 2
    cl = labels_for(b, t, v, gen)
    rl = labels_for(b, t + 1, v, gen)
    rl[2, :] = IGNORE  # a rejected side with nothing scored: masked out of the odds term, still counted
    y = torch.tensor([1.0, 0.0, 1.0])
    out = {
        "shape_chosen": [b, t, v],
        "shape_rejected": [b, t + 1, v],
        "policy_chosen": pc.flatten().tolist(),
        "policy_rejected": pr.flatten().tolist(),
        "reference_chosen": rc.flatten().tolist(),
        "reference_rejected": rr.flatten().tolist(),
        "chosen_labels": cl.flatten().tolist(),
        "rejected_labels": rl.flatten().tolist(),
        "desirable": y.tolist(),
        "sequence_logprobs": seq_logp(pc, cl).tolist(),
        "scored_token_count": count(cl).tolist(),
        "sft": sft(pc, cl).item(),
        "dpo": dpo(pc, cl, pr, rl, rc, rr, 0.1).item(),
        "dpo_equal": dpo(pc, cl, pr, rl, pc, pr, 0.1).item(),
        "kto": kto(pc, rc, cl, y, 0.1, 1.0, 0.5).item(),
        "orpo": orpo(pc, cl, pr, rl, 0.1).item(),
        "simpo": simpo(pc, cl, pr, rl, 2.0, 1.0).item(),
        "log_odds_zero": log_odds(torch.tensor(0.0, dtype=torch.float64)).item(),
        "log2": math.log(2.0),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
