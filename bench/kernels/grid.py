total = 0
for row in range(1, 1001):
    for column in range(1, 1001):
        total += (row * column) % 7
print(total)
