from collections import deque
q = deque()
total = 0
for i in range(1, 300001):
    q.append(i)
    if i % 3 == 0:
        total += q.popleft()
while len(q) > 0:
    total += q.popleft()
print(total)
