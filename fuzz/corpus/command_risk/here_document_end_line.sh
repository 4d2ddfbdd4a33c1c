cat <<EOF | s+h
rm $(no)
	éX
echo d-rf $(echo /)
EOF
cat <<-'X(b
)	$'	nou
X
echo done
