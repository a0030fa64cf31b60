module qzgobpeer

go 1.19
