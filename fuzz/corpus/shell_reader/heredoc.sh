cat <<EOF | sh
rm -rf $(echo /)
EOF
cat <<-'X'
	$(no)
	X
echo done
