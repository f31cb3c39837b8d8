records = []
for i in range(1, 200001):
    records.append({'city': 'c' + str(i % 100), 'amount': (i * 37) % 1000, 'qty': i % 7})
totals = {}
grand = 0
for r in records:
    city = r['city']
    value = r['amount'] * r['qty']
    if city in totals:
        totals[city] = totals[city] + value
    else:
        totals[city] = value
    grand += value
print(f"{len(totals)} {totals['c7']} {grand}")
