table = {}
for i in range(1, 300001):
    table['k' + str(i)] = i
total = 0
for i in range(1, 300001):
    total += table['k' + str(i)]
print(total)
