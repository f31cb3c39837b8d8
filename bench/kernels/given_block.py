def sum_of(n, block):
    s = 0
    for i in range(1, n + 1):
        s += block(i)
    return s


total = 0
for j in range(1, 1001):
    k = j % 5
    total += sum_of(1000, lambda x: (x * k) % 13)
print(total)
